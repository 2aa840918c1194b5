/*
 * Checks the OpenADR text that openadr_payload builds from a list of events, mostly by comparing
 * exact strings. A payload goes through document(), which takes off the outer element and one
 * layer of escaping, then through lines(), count() or has() for the comparison. An event carries
 * two independent descriptions of its window: start and end, in hours from midnight after the date
 * passed in, give the dates, and the mask gives the steps that become intervals. The date is an
 * argument, so the expected texts do not depend on the clock; local_today() is tested apart, by
 * ranges.
 */
#include "bridge/smartgrid/openadr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using testing::expectError;

// The day of calculation, not the day of the events: hour 0 of an event is midnight on 2026-03-15,
// the date also written in the request identifier.
constexpr CivilDate march14{2026, 3, 14};

// Start and end are in hours, notice in minutes. Nothing here ties the mask to start and end, so a
// test that reads intervals must pass a mask of its own choosing.
DrEvent event(std::string id, std::string signal, double start, double end, std::vector<bool> mask, double value = 1.0,
              double notice = 60.0) {
    return DrEvent{.id = std::move(id),
                   .signal = std::move(signal),
                   .start = start,
                   .end = end,
                   .mask = std::move(mask),
                   .value = value,
                   .notice = notice};
}

// Marks the half-open range from..to: steps(24, 17, 20) sets steps 17, 18 and 19. The writes are
// unchecked, so to must not exceed T.
std::vector<bool> steps(std::size_t T, std::size_t from, std::size_t to) {
    std::vector<bool> mask(T, false);
    for (std::size_t k = from; k < to; ++k) mask[k] = true;
    return mask;
}

// The document as a reader of the answer gets it back: the element's text un-escaped.
std::string document(const std::string& payload) {
    constexpr std::string_view open = "<openadr-payload>";
    constexpr std::string_view close = "</openadr-payload>\n";
    EXPECT_EQ(payload.substr(0, open.size()), open);
    // The closing tag is compared with its newline, so the payload must end in exactly one line
    // break after the element.
    EXPECT_EQ(payload.substr(payload.size() - close.size()), close);
    const std::string body = payload.substr(open.size(), payload.size() - open.size() - close.size());
    // A raw '<' left in the body would be markup inside the element instead of text.
    EXPECT_EQ(body.find('<'), std::string::npos);
    std::string text;
    // One pass from left to right, where a decoded character is never read again: "&amp;lt;" gives
    // "&lt;" and stops there. Replacing entity after entity over the whole text could decode twice
    // and hide a missing layer of escaping.
    for (std::size_t i = 0; i < body.size();) {
        bool replaced = false;
        for (const auto& [entity, c] :
             {std::pair<std::string_view, char>{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
            if (body.compare(i, entity.size(), entity) == 0) {
                text += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        // Whatever starts none of the four entities is copied as it is, the apostrophe included.
        if (!replaced) text += body[i++];
    }
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        out.push_back(text.substr(begin, end - begin));
    }
    // The piece after the last newline is kept even when empty, so a document ending in a newline
    // would show one more, empty line.
    out.push_back(text.substr(begin));
    return out;
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

TEST(OpenAdr, EmptyListGivesTheHeadAndTheTail) {
    const std::vector<std::string> l = lines(document(openadr_payload({}, 24, 1.0, {}, {}, march14)));
    // Adjacent literals join, so the namespaces form a single line. That makes nine lines: six of
    // head, then three of tail, and the next test relies on these six to find its first event.
    const std::vector<std::string> expected{
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<oadr:oadrPayload xmlns:oadr="http://openadr.org/oadr-2.0b/2012/07")"
        R"( xmlns:ei="http://docs.oasis-open.org/ns/energyinterop/201110")"
        R"( xmlns:pyld="http://docs.oasis-open.org/ns/energyinterop/201110/payloads")"
        R"( xmlns:emix="http://docs.oasis-open.org/ns/emix/2011/06")"
        R"( xmlns:strm="urn:ietf:params:xml:ns:icalendar-2.0:stream")"
        R"( xmlns:xcal="urn:ietf:params:xml:ns:icalendar-2.0")"
        R"( xmlns:power="http://docs.oasis-open.org/ns/emix/2011/06/power")"
        R"( xmlns:scale="http://docs.oasis-open.org/ns/emix/2011/06/siscale">)",
        " <oadr:oadrSignedObject>",
        R"(  <oadr:oadrDistributeEvent ei:schemaVersion="2.0b">)",
        "   <pyld:requestID>CORV-20260315</pyld:requestID>",
        "   <ei:vtnID>VTN-GESTIONNAIRE</ei:vtnID>",
        "  </oadr:oadrDistributeEvent>",
        " </oadr:oadrSignedObject>",
        "</oadr:oadrPayload>"};
    EXPECT_EQ(l, expected);
}

TEST(OpenAdr, LoadDispatchEventOfTheDayAfter) {
    std::vector<double> req(24, 0.0);
    // Requests are in kW, one per step of the horizon: 1000 here is read back below as -1, in MW
    // and negative because it is a reduction.
    for (std::size_t k = 17; k < 20; ++k) req[k] = 1000.0;
    const std::string doc = document(
        openadr_payload({event("DR1", "LOAD_DISPATCH", 17, 20, steps(24, 17, 20))}, 24, 1.0, req, {}, march14));
    const std::vector<std::string> l = lines(doc);
    // Skips the six lines of head and takes the 24 that run from the event's opening to the uid of
    // its first interval. Creation at 16:00 is the 17:00 start less 60 minutes of notice, and
    // PT180M is (20 - 17) × 60.
    const std::vector<std::string> block(l.begin() + 6, l.begin() + 30);
    const std::vector<std::string> expected{
        "   <oadr:oadrEvent>",
        "    <ei:eiEvent>",
        "     <ei:eventDescriptor>",
        "      <ei:eventID>DR1</ei:eventID>",
        "      <ei:modificationNumber>0</ei:modificationNumber>",
        "      <ei:priority>1</ei:priority>",
        "      <ei:eiMarketContext><emix:marketContext>http://vtn.tarvolt.local/vpp</emix:marketContext>"
        "</ei:eiMarketContext>",
        "      <ei:createdDateTime>2026-03-15T16:00:00Z</ei:createdDateTime>",
        "      <ei:eventStatus>far</ei:eventStatus>",
        "     </ei:eventDescriptor>",
        "     <ei:eiActivePeriod>",
        "      <xcal:properties>",
        "       <xcal:dtstart><xcal:date-time>2026-03-15T17:00:00Z</xcal:date-time></xcal:dtstart>",
        "       <xcal:duration><xcal:duration>PT180M</xcal:duration></xcal:duration>",
        "       <ei:x-eiNotification><xcal:duration>PT60M</xcal:duration></ei:x-eiNotification>",
        "      </xcal:properties>",
        R"(      <xcal:components xsi:nil="true" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/>)",
        "     </ei:eiActivePeriod>",
        "     <ei:eiEventSignals>",
        "      <ei:eiEventSignal>",
        "       <strm:intervals>",
        "        <ei:interval>",
        "         <xcal:duration><xcal:duration>PT60M</xcal:duration></xcal:duration>",
        "         <xcal:uid><xcal:text>0</xcal:text></xcal:uid>"};
    EXPECT_EQ(block, expected);
    EXPECT_EQ(count(doc, "<ei:interval>"), 3U);
    // Interval numbers count from 0 within the event, not from step 17 of the horizon.
    for (const std::string_view uid : {"<xcal:text>0<", "<xcal:text>1<", "<xcal:text>2<"}) EXPECT_TRUE(has(doc, uid));
    EXPECT_EQ(count(doc, "<ei:value>-1</ei:value>"), 3U);
    // The last 16 lines less the final one, which closes the payload: this starts at the end of
    // the third interval.
    const std::vector<std::string> tail(l.end() - 16, l.end() - 1);
    const std::vector<std::string> expectedTail{
        "        </ei:interval>",
        "       </strm:intervals>",
        "       <ei:signalName>LOAD_DISPATCH</ei:signalName>",
        "       <ei:signalType>x-loadControlCapacity</ei:signalType>",
        "       <ei:signalID>DR1-S1</ei:signalID>",
        "       <power:realPower><itemDescription>RealPower</itemDescription><itemUnits>W</itemUnits>"
        "<scale:siScaleCode>M</scale:siScaleCode><power:powerAttributes><power:hertz>50</power:hertz>"
        "<power:voltage>230</power:voltage><power:ac>true</power:ac></power:powerAttributes></power:realPower>",
        "       <ei:currentValue><ei:payloadFloat><ei:value>0</ei:value></ei:payloadFloat></ei:currentValue>",
        "      </ei:eiEventSignal>",
        "     </ei:eiEventSignals>",
        "     <ei:eiTarget><ei:venID>VEN-CORVANE-VPP</ei:venID></ei:eiTarget>",
        "    </ei:eiEvent>",
        "    <oadr:oadrResponseRequired>always</oadr:oadrResponseRequired>",
        "   </oadr:oadrEvent>",
        "  </oadr:oadrDistributeEvent>",
        " </oadr:oadrSignedObject>"};
    EXPECT_EQ(tail, expectedTail);
}

TEST(OpenAdr, TimesAndDurations) {
    // Created is the start less the notice, begins is midnight of the next day plus the start, and
    // both durations are in whole minutes.
    struct Case {
        std::string name;
        double start, end, notice;
        CivilDate today;
        std::string created, begins, duration, notification;
    };
    // The two durations are not rounded alike. A notice of 59.9 min is written PT59M, cut down,
    // while the creation time uses it in full: 00:06:00 less 59 min 54 s is 23:06:06. A fraction
    // of a second is written only when there is one: 1.5 µs after 01:00 appears as .000002.
    for (const Case& c : {
             Case{"start at midnight", 0, 1, 60, march14, "2026-03-14T23:00:00", "2026-03-15T00:00:00", "PT60M",
                  "PT60M"},
             Case{"start on a later day", 26.5, 27, 0, march14, "2026-03-16T02:30:00", "2026-03-16T02:30:00", "PT30M",
                  "PT0M"},
             // 0.1 h is 360 000 000 µs plus a remainder below one µs that the rounding drops
             Case{"fraction of an hour", 0.1, 1, 59.9, march14, "2026-03-14T23:06:06", "2026-03-15T00:06:00", "PT54M",
                  "PT59M"},
             Case{"microseconds", 1.0 / 3600.0 * 1.5e-6 + 1.0, 2, 0, march14, "2026-03-15T01:00:00.000002",
                  "2026-03-15T01:00:00.000002", "PT60M", "PT0M"},
             // (end − start) × 60 comes out as exactly 0.5 and 1.5 minutes: halves go to the even neighbour
             Case{"half a minute", 0, 0.5 / 60.0, 60, march14, "2026-03-14T23:00:00", "2026-03-15T00:00:00", "PT0M",
                  "PT60M"},
             Case{"one and a half minutes", 0, 0.025, 60, march14, "2026-03-14T23:00:00", "2026-03-15T00:00:00", "PT2M",
                  "PT60M"},
             Case{"year end and leap day", 0, 1, 1440, CivilDate{2024, 2, 28}, "2024-02-28T00:00:00",
                  "2024-02-29T00:00:00", "PT60M", "PT1440M"},
             Case{"new year", 0, 1, 0, CivilDate{2026, 12, 31}, "2027-01-01T00:00:00", "2027-01-01T00:00:00", "PT60M",
                  "PT0M"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string doc = document(openadr_payload(
            {event("E", "SIMPLE", c.start, c.end, steps(48, 1, 2), 2.0, c.notice)}, 48, 1.0, {}, {}, c.today));
        EXPECT_TRUE(has(doc, "<ei:createdDateTime>" + c.created + "Z</ei:createdDateTime>"));
        EXPECT_TRUE(has(doc, "<xcal:date-time>" + c.begins + "Z</xcal:date-time>"));
        // The interval has a duration element of the same form, always one hour here. Matching the
        // notification line that follows singles out the duration of the active period.
        EXPECT_TRUE(has(doc, "<xcal:duration><xcal:duration>" + c.duration +
                                 "</xcal:duration></xcal:duration>\n"
                                 "       <ei:x-eiNotification><xcal:duration>" +
                                 c.notification + "</xcal:duration>"));
    }
}

TEST(OpenAdr, IntervalValuesAndUnitsBySignal) {
    std::vector<double> req(6, 0.0);
    req[1] = 1000.0;
    req[2] = 2500.0;
    // Steps last a quarter of an hour, hence PT15M for each of the three intervals of A, although
    // its start and end span three hours. Only LOAD_DISPATCH reads the request series; the other
    // two signals repeat their own value on each interval, unsigned and unscaled.
    const std::string doc = document(openadr_payload(
        {event("A", "LOAD_DISPATCH", 0, 3, steps(6, 0, 3)), event("B", "SIMPLE", 1, 2, steps(6, 1, 2), 2.0),
         event("C", "ELECTRICITY_PRICE", 4, 6, steps(6, 4, 6), 25.5)},
        6, 0.25, req, {}, march14));
    // a zero request keeps its sign
    const std::size_t a = doc.find("<ei:eventID>A<"), b = doc.find("<ei:eventID>B<"), c = doc.find("<ei:eventID>C<");
    // A missing identifier gives npos, the largest position, so this chain proves that all three
    // were found, and in the order of the list. The cuts below need both.
    ASSERT_TRUE(a < b && b < c && c != std::string::npos);
    const std::string first = doc.substr(a, b - a), second = doc.substr(b, c - b), third = doc.substr(c);
    for (const std::string_view v :
         {"<ei:value>-0</ei:value>", "<ei:value>-1</ei:value>", "<ei:value>-2.5</ei:value>"}) {
        EXPECT_TRUE(has(first, v)) << v;
    }
    EXPECT_EQ(count(first, "PT15M"), 3U);
    EXPECT_TRUE(has(second, "<ei:value>2</ei:value>"));
    // The three lines are matched as one string to show that a level has no unit block between its
    // identifier and its current value.
    EXPECT_TRUE(has(second,
                    "<ei:signalType>level</ei:signalType>\n"
                    "       <ei:signalID>B-S1</ei:signalID>\n"
                    "       <ei:currentValue>"));
    // Two steps masked, two values: the current value of the signal does not repeat the price.
    EXPECT_EQ(count(third, "<ei:value>25.5</ei:value>"), 2U);
    EXPECT_TRUE(has(third, "<itemUnits>XOF</itemUnits>"));
    EXPECT_EQ(count(doc, "<pyld:requestID>"), 1U);
    EXPECT_EQ(count(doc, "<oadr:oadrEvent>"), 3U);
}

TEST(OpenAdr, IdentifierEscapedInTheDocumentAndAgainAround) {
    const std::string payload =
        openadr_payload({event("a&b<c\"'", "SIMPLE", 1, 2, steps(4, 1, 2))}, 4, 1.0, {}, {}, march14);
    // Two layers: '&' becomes "&amp;" in the document, then "&amp;amp;" when the whole document is
    // escaped as text. The apostrophe is left alone by both.
    EXPECT_TRUE(has(payload, "&lt;ei:eventID&gt;a&amp;amp;b&amp;lt;c&amp;quot;'&lt;/ei:eventID&gt;"));
    const std::string doc = document(payload);
    // With the outer layer removed the identifier must still be escaped, or the inner document
    // would not parse.
    EXPECT_TRUE(has(doc, "<ei:eventID>a&amp;b&lt;c&quot;'</ei:eventID>"));
    EXPECT_TRUE(has(doc, "<ei:signalID>a&amp;b&lt;c&quot;'-S1</ei:signalID>"));
}

TEST(OpenAdr, DatesOutsideTheWritableYearsAreRefused) {
    struct Case {
        std::string name;
        double start, notice;
        CivilDate today;
    };
    // 8766 h and 525960 min are one year of 365.25 days, so the second case starts about 9000
    // years after 2026 and the fourth is announced 2027 years before its start. The two notice
    // cases have an ordinary start, which shows that the creation date is checked as well.
    for (const Case& c :
         {Case{"huge start", 1e12, 60, march14}, Case{"start past year 9999", 9000.0 * 8766, 0, march14},
          Case{"huge notice", 1, 1e15, march14}, Case{"notice before year 1", 1, 2027.0 * 525960, march14},
          Case{"no day after the last", 0, 0, CivilDate{9999, 12, 31}}}) {
        SCOPED_TRACE(c.name);
        // When the day of calculation is the last of year 9999, its next day already fails, so the
        // message speaks of that day and names no event.
        const std::string text = c.today.year == 9999
                                     ? "date OpenADR hors des années 1 à 9999 (lendemain du jour de calcul)"
                                     : "évènement d'effacement E : date OpenADR hors des années 1 à 9999";
        expectError<core::BridgeError>(
            [&] {
                (void)openadr_payload({event("E", "SIMPLE", c.start, c.start + 1, steps(2, 0, 1), 1.0, c.notice)}, 2,
                                      1.0, {}, {}, c.today);
            },
            text);
    }
}

TEST(OpenAdr, TodayIsTheLocalDate) {
    // The result depends on the clock and the time zone of the machine, so only plausible ranges
    // can be asserted, with 31 as the upper day whatever the month.
    const CivilDate d = local_today();
    EXPECT_GE(d.year, 2000);
    EXPECT_TRUE(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31);
}

}  // namespace
}  // namespace tarvolt::bridge
