/*
 * Writes the demand-response events as one OpenADR XML document, built as a list of indented lines
 * that are joined, escaped and wrapped at the end. Instants are whole microseconds counted from
 * 1970 on the local calendar, so event starts and notices are plain integer sums on the midnight
 * after the given day. Fractional hours and minutes enter through one conversion that bounds and
 * rounds them, and instants leave through one formatter that refuses years it cannot write. A
 * refusal throws, so no partial document is returned.
 */
#include "bridge/smartgrid/openadr.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/errors.hpp"

namespace tarvolt::bridge {
namespace {

constexpr std::string_view MARKET_CONTEXT = "http://vtn.tarvolt.local/vpp";
constexpr std::string_view XSI = "http://www.w3.org/2001/XMLSchema-instance";
// Prefix and URI pairs, all declared on the root element. A prefix used in the body has to be
// listed here; xsi is the exception, declared on the one element that needs it.
constexpr std::string_view NAMESPACES[][2] = {
    {"oadr", "http://openadr.org/oadr-2.0b/2012/07"},
    {"ei", "http://docs.oasis-open.org/ns/energyinterop/201110"},
    {"pyld", "http://docs.oasis-open.org/ns/energyinterop/201110/payloads"},
    {"emix", "http://docs.oasis-open.org/ns/emix/2011/06"},
    {"strm", "urn:ietf:params:xml:ns:icalendar-2.0:stream"},
    {"xcal", "urn:ietf:params:xml:ns:icalendar-2.0"},
    {"power", "http://docs.oasis-open.org/ns/emix/2011/06/power"},
    {"scale", "http://docs.oasis-open.org/ns/emix/2011/06/siscale"},
};

// What a signal name implies for the message. The unit is ready-made XML inserted without
// escaping, so it has to be well formed and use declared prefixes.
struct SignalRow {
    std::string_view name;
    std::string_view type;
    std::string_view unit;  // empty: no unit line
};
// The first row doubles as the fallback for a signal name that matches none, so the order matters.
// The M scale code of LOAD_DISPATCH goes with payload values written in MW.
constexpr SignalRow SIGNAL_TABLE[] = {
    {"SIMPLE", "level", ""},
    {"LOAD_DISPATCH", "x-loadControlCapacity",
     "<power:realPower><itemDescription>RealPower</itemDescription><itemUnits>W</itemUnits>"
     "<scale:siScaleCode>M</scale:siScaleCode><power:powerAttributes><power:hertz>50</power:hertz>"
     "<power:voltage>230</power:voltage><power:ac>true</power:ac></power:powerAttributes></power:realPower>"},
    {"ELECTRICITY_PRICE", "price",
     "<currency><itemDescription>currency</itemDescription><itemUnits>XOF</itemUnits>"
     "<scale:siScaleCode>none</scale:siScaleCode></currency>"},
};

constexpr std::int64_t US_PER_DAY = 86'400'000'000;
constexpr std::int64_t US_PER_HOUR = 3'600'000'000;
constexpr std::int64_t US_PER_MINUTE = 60'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(CivilDate d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306,
    // so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
    const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
    // Integer division truncates toward zero, so a negative year is first shifted by 399 to get
    // the floor and keep yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, with the same March-based year and 400-year eras of 146097 days. Day
// 0 becomes 719468, that is era 4 and doe 135080, then yoe 369, doy 306 and mp 10, which reads
// back as 1 January 1970.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Removes the leap days from the day count before dividing by 365, so that the last day of a
    // leap year does not spill into the next one.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp + (mp < 10 ? 3 : -9);
    return {static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), static_cast<int>(month), static_cast<int>(day)};
}

// Bounds of the instants that can be written, lower one included and upper one excluded. They keep
// the year positive and within the four digits of the date format.
const std::int64_t FIRST_US = days_from_civil({1, 1, 1}) * US_PER_DAY;
const std::int64_t END_US = days_from_civil({10000, 1, 1}) * US_PER_DAY;

// An empty id: the reference day itself (the day after today) cannot be written.
[[noreturn]] void out_of_range(std::string_view id) {
    if (id.empty()) throw core::BridgeError("date OpenADR hors des années 1 à 9999 (lendemain du jour de calcul)");
    throw core::BridgeError(
        fmt::format("évènement d'effacement {} : date OpenADR hors des années 1 à 9999", std::string(id)));
}

// A span of `amount` units of `factor` µs, taken as a duration is: the whole part times the factor exactly,
// the fraction times the factor in double, and what is left below one µs rounded half to even on the total.
// The bound keeps the exact product inside 64 bits; anything beyond it lies outside the writable years.
std::int64_t span_us(double amount, std::int64_t factor, std::string_view id) {
    // Written as a negated comparison so that NaN is refused too. For hours the bound is 1e9, a
    // product of 3.6e18 µs, which leaves room in 64 bits for the reference day and for a second
    // span subtracted from it.
    if (!(std::fabs(amount) <= 1e9 * static_cast<double>(US_PER_HOUR) / static_cast<double>(factor))) {
        out_of_range(id);
    }
    double whole = 0.0;
    const double fraction = std::modf(amount, &whole);
    std::int64_t us = static_cast<std::int64_t>(whole) * factor;
    // Whole amounts return here without any floating-point product, so they stay exact. An amount
    // of 1.5 hours goes on and adds 1.8e9 µs to 3.6e9.
    if (fraction == 0.0) return us;
    double sub = 0.0;
    const double left = std::modf(fraction * static_cast<double>(factor), &sub);
    us += static_cast<std::int64_t>(sub);
    double rounded = std::round(left);
    // std::round moves halves away from zero, so an exact half is redone against the parity of the
    // total. With left at 0.5, an even us stays as it is and an odd one goes up by 1; both end
    // even.
    if (std::fabs(rounded - left) == 0.5) {
        const double odd = (us & 1) != 0 ? 1.0 : 0.0;
        rounded = 2.0 * std::round((left + odd) * 0.5) - odd;
    }
    return us + static_cast<std::int64_t>(rounded);
}

std::string iso_time(std::int64_t us, std::string_view id) {
    // The range is tested before the date is split, so the casts to int in civil_from_days only
    // see years 1 to 9999.
    if (us < FIRST_US || us >= END_US) out_of_range(id);
    std::int64_t days = us / US_PER_DAY;
    // Division truncates toward zero, so an instant before 1970 with a partial day needs one day
    // less. For -1 µs, days goes from 0 to -1 and inDay becomes 86399999999, the last microsecond
    // of 1969.
    if (us % US_PER_DAY < 0) --days;
    const std::int64_t inDay = us - days * US_PER_DAY;
    const CivilDate d = civil_from_days(days);
    const std::int64_t seconds = inDay / 1'000'000;
    const std::int64_t micro = inDay % 1'000'000;
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, seconds / 3600,
                                   seconds / 60 % 60, seconds % 60);
    // The fraction is written just when there is one, with six digits; a start on a whole second
    // keeps the short form.
    if (micro != 0) text += fmt::format(".{:06}", micro);
    return text;
}

// A whole number of minutes as an integer text; + 0.0 drops the sign of a negative zero.
std::string minutes_text(double wholeMinutes) { return fmt::format("{:.0f}", wholeMinutes + 0.0); }

void line(std::vector<std::string>& lines, int indent, std::string text) {
    lines.push_back(std::string(static_cast<std::size_t>(indent), ' ') + std::move(text));
}

}  // namespace

CivilDate local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills a local structure instead of the static one shared by
    // std::localtime. tm_year counts from 1900 and tm_mon from 0, hence the offsets on return.
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::string openadr_payload(const std::vector<DrEvent>& events, std::size_t /*T*/, double dt,
                            const std::vector<double>& req, const std::vector<double>& /*base*/, CivilDate today) {
    // The reference day is tomorrow: step 0 of the study is its midnight. Adding 1 to the day
    // number lets civil_from_days handle month and year ends.
    const std::int64_t dayNumber = days_from_civil(today) + 1;
    const std::int64_t tRef = dayNumber * US_PER_DAY;
    if (tRef < FIRST_US || tRef >= END_US) out_of_range("");
    const CivilDate day = civil_from_days(dayNumber);

    std::vector<std::string> lines;
    line(lines, 0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    std::string head = "<oadr:oadrPayload";
    for (const auto& ns : NAMESPACES) head += fmt::format(" xmlns:{}=\"{}\"", ns[0], ns[1]);
    line(lines, 0, head + ">");
    line(lines, 1, "<oadr:oadrSignedObject>");
    line(lines, 2, R"(<oadr:oadrDistributeEvent ei:schemaVersion="2.0b">)");
    line(lines, 3, fmt::format("<pyld:requestID>CORV-{:04}{:02}{:02}</pyld:requestID>", day.year, day.month, day.day));
    line(lines, 3, "<ei:vtnID>VTN-GESTIONNAIRE</ei:vtnID>");

    // One length serves all the intervals, as the steps are uniform: dt = 0.25 h gives PT15M.
    const std::string intervalMinutes = minutes_text(std::nearbyint(dt * 60.0));
    for (const DrEvent& ev : events) {
        // Starts on the fallback row. With an unlisted signal the type and unit come from SIMPLE,
        // while the signal name written further down is still the event's own.
        const SignalRow* row = &SIGNAL_TABLE[0];
        for (const SignalRow& r : SIGNAL_TABLE) {
            if (r.name == ev.signal) row = &r;
        }
        // Start is in hours from the reference midnight and notice in minutes before the start. A
        // start of 18.5 with a notice of 30 gives 18:30 for the event and 18:00 for its creation;
        // a long notice may fall on an earlier day.
        const std::int64_t st = tRef + span_us(ev.start, US_PER_HOUR, ev.id);
        const std::int64_t created = st - span_us(ev.notice, US_PER_MINUTE, ev.id);
        // Escaped for its place inside the document; the whole document is escaped again at the
        // end because it travels as text. The raw ev.id goes to the error messages.
        const std::string id = esc(ev.id);
        line(lines, 3, "<oadr:oadrEvent>");
        line(lines, 4, "<ei:eiEvent>");
        line(lines, 5, "<ei:eventDescriptor>");
        line(lines, 6, fmt::format("<ei:eventID>{}</ei:eventID>", id));
        line(lines, 6, "<ei:modificationNumber>0</ei:modificationNumber>");
        line(lines, 6, "<ei:priority>1</ei:priority>");
        line(lines, 6,
             fmt::format("<ei:eiMarketContext><emix:marketContext>{}</emix:marketContext></ei:eiMarketContext>",
                         MARKET_CONTEXT));
        line(lines, 6, fmt::format("<ei:createdDateTime>{}Z</ei:createdDateTime>", iso_time(created, ev.id)));
        line(lines, 6, "<ei:eventStatus>far</ei:eventStatus>");
        line(lines, 5, "</ei:eventDescriptor>");
        line(lines, 5, "<ei:eiActivePeriod>");
        line(lines, 6, "<xcal:properties>");
        line(lines, 7,
             fmt::format("<xcal:dtstart><xcal:date-time>{}Z</xcal:date-time></xcal:dtstart>", iso_time(st, ev.id)));
        line(lines, 7,
             fmt::format("<xcal:duration><xcal:duration>PT{}M</xcal:duration></xcal:duration>",
                         minutes_text(std::nearbyint((ev.end - ev.start) * 60.0))));
        // The notice is cut to whole minutes here, whereas the creation time uses its exact value:
        // 30.9 is announced as PT30M.
        line(lines, 7,
             fmt::format("<ei:x-eiNotification><xcal:duration>PT{}M</xcal:duration></ei:x-eiNotification>",
                         minutes_text(std::trunc(ev.notice))));
        line(lines, 6, "</xcal:properties>");
        line(lines, 6, fmt::format(R"(<xcal:components xsi:nil="true" xmlns:xsi="{}"/>)", XSI));
        line(lines, 5, "</ei:eiActivePeriod>");
        line(lines, 5, "<ei:eiEventSignals>");
        line(lines, 6, "<ei:eiEventSignal>");
        line(lines, 7, "<strm:intervals>");
        // Numbers the intervals written, not the study's steps: a mask covering steps 40 to 43
        // gives identifiers 0 to 3.
        int j = 0;
        for (std::size_t k = 0; k < ev.mask.size(); ++k) {
            if (!ev.mask[k]) continue;
            // A dispatch value is the reduction requested from all events together, turned into MW
            // and negated because it lowers the load: 500 kW is written as -0.5. A step beyond req
            // counts as 0. The other signals repeat the event's own level or price.
            const double value = ev.signal == "LOAD_DISPATCH" ? -(k < req.size() ? req[k] : 0.0) / 1000.0 : ev.value;
            line(lines, 8, "<ei:interval>");
            line(lines, 9,
                 fmt::format("<xcal:duration><xcal:duration>PT{}M</xcal:duration></xcal:duration>", intervalMinutes));
            line(lines, 9, fmt::format("<xcal:uid><xcal:text>{}</xcal:text></xcal:uid>", j++));
            line(lines, 9,
                 fmt::format("<ei:signalPayload><ei:payloadFloat><ei:value>{}</ei:value></ei:payloadFloat>"
                             "</ei:signalPayload>",
                             fmt_number(value)));
            line(lines, 8, "</ei:interval>");
        }
        line(lines, 7, "</strm:intervals>");
        line(lines, 7, fmt::format("<ei:signalName>{}</ei:signalName>", ev.signal));
        line(lines, 7, fmt::format("<ei:signalType>{}</ei:signalType>", row->type));
        line(lines, 7, fmt::format("<ei:signalID>{}-S1</ei:signalID>", id));
        if (!row->unit.empty()) line(lines, 7, std::string(row->unit));
        line(lines, 7, "<ei:currentValue><ei:payloadFloat><ei:value>0</ei:value></ei:payloadFloat></ei:currentValue>");
        line(lines, 6, "</ei:eiEventSignal>");
        line(lines, 5, "</ei:eiEventSignals>");
        line(lines, 5, "<ei:eiTarget><ei:venID>VEN-CORVANE-VPP</ei:venID></ei:eiTarget>");
        line(lines, 4, "</ei:eiEvent>");
        line(lines, 4, "<oadr:oadrResponseRequired>always</oadr:oadrResponseRequired>");
        line(lines, 3, "</oadr:oadrEvent>");
    }
    line(lines, 2, "</oadr:oadrDistributeEvent>");
    line(lines, 1, "</oadr:oadrSignedObject>");
    line(lines, 0, "</oadr:oadrPayload>");
    // This escaping covers the markup itself, so the receiver of the section gets the message back
    // as the text content of one element.
    return fmt::format("<openadr-payload>{}</openadr-payload>\n", esc(fmt::format("{}", fmt::join(lines, "\n"))));
}

}  // namespace tarvolt::bridge
