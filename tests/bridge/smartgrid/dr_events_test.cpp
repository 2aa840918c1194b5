/*
 * Pins down how dr_events turns the event elements of a request tree into records, each with a
 * step mask, defaults for absent attributes and an upper-case signal. Every case builds its tree
 * with eventsTree and passes the number of steps and the step length in hours. The window test
 * compares masks through coveredSteps; the others check record fields or the exact error text.
 * Missing, non-finite or inconsistent attributes raise BridgeError, while text that is not a
 * number raises ValueError.
 */
#include "bridge/smartgrid/dr_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/smartgrid_requests.hpp"

namespace tarvolt::bridge {
namespace {

using testing::Attributes;

// The events after one unrelated header element.
core::XmlTree eventsTree(const std::vector<Attributes>& events) {
    return testing::eventRequest({{"solve", "vpp"}}, events);
}

using testing::expectError;

// Lists the indices of the set steps, so that a failed comparison shows step numbers rather than
// flags.
std::vector<std::size_t> coveredSteps(const DrEvent& e) {
    std::vector<std::size_t> steps;
    for (std::size_t k = 0; k < e.mask.size(); ++k) {
        if (e.mask[k]) steps.push_back(k);
    }
    return steps;
}

// The header element is still in the tree here, so the empty result also shows that it is not
// taken for an event.
TEST(DrEvents, NoEventElementGivesNoEvent) { EXPECT_TRUE(dr_events(eventsTree({}), 24, 1.0).empty()); }

// Step k is covered when start ≤ k × dt < end; how much of the step overlaps the window plays no
// part. For 17.5 to 18.5 with dt 1, step 17 starts too early and step 18 counts whole. For 1 to
// 1.1 with dt 0.25, step 4 starts exactly at 1 and step 5 only at 1.25.
TEST(DrEvents, StepsWhoseStartLiesInTheHalfOpenWindow) {
    struct Case {
        std::string start, end;
        std::size_t T;
        double dt;
        std::vector<std::size_t> steps;
    };
    for (const Case& c : {Case{"17", "20", 24, 1.0, {17, 18, 19}}, Case{"17.5", "18.5", 24, 1.0, {18}},
                          Case{"1", "1.1", 96, 0.25, {4}}, Case{"0", "1", 4, 0.25, {0, 1, 2, 3}},
                          // the window runs past the horizon: the steps inside it stay
                          Case{"22", "30", 24, 1.0, {22, 23}},
                          // 0.1 × 3 lies above 0.3 by rounding: the tolerance keeps step 3 out of [0, 0.3)
                          Case{"0", "0.3", 10, 0.1, {0, 1, 2}}}) {
        SCOPED_TRACE(c.start + "–" + c.end);
        const std::vector<DrEvent> events = dr_events(eventsTree({{{"start", c.start}, {"end", c.end}}}), c.T, c.dt);
        // Ends the test on a wrong count, since the lines below index events[0].
        ASSERT_EQ(events.size(), 1U);
        // The mask has one entry per step of the horizon, even when the window ends beyond it.
        EXPECT_EQ(events[0].mask.size(), c.T);
        EXPECT_EQ(coveredSteps(events[0]), c.steps);
    }
}

TEST(DrEvents, RecordTakesTheDefaultsAndTheWrittenValues) {
    // The first event writes only its window and so shows the defaults. The second writes every
    // attribute, and the blanks around its start are dropped before conversion.
    const core::XmlTree tree = eventsTree({{{"start", "17"}, {"end", "20"}},
                                           {{"signal", "simple"},
                                            {"start", " 1 "},
                                            {"end", "2"},
                                            {"value", "3"},
                                            {"incentive", "150"},
                                            {"penalty", "20"},
                                            {"notice", "59.9"},
                                            {"id", "A&B"}},
                                           {{"signal", "Electricity_Price"}, {"start", "3"}, {"end", "4"}}});
    const std::vector<DrEvent> events = dr_events(tree, 24, 1.0);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].id, "DR1");
    EXPECT_EQ(events[0].signal, "LOAD_DISPATCH");
    EXPECT_EQ(events[0].value, 1.0);
    EXPECT_EQ(events[0].incentive, 300.0);
    EXPECT_EQ(events[0].penalty, 0.0);
    EXPECT_EQ(events[0].notice, 60.0);
    EXPECT_EQ(events[1].id, "A&B");
    EXPECT_EQ(events[1].signal, "SIMPLE");
    EXPECT_EQ(events[1].start, 1.0);
    EXPECT_EQ(events[1].value, 3.0);
    EXPECT_EQ(events[1].incentive, 150.0);
    EXPECT_EQ(events[1].penalty, 20.0);
    EXPECT_EQ(events[1].notice, 59.9);
    // the position counts every event, whatever the identifiers of the others
    EXPECT_EQ(events[2].id, "DR3");
    EXPECT_EQ(events[2].signal, "ELECTRICITY_PRICE");
}

TEST(DrEvents, RefusalsOfTheFirstFailingElement) {
    struct Case {
        std::string name;
        std::vector<Attributes> events;
        std::string text;
    };
    const Attributes good{{"start", "1"}, {"end", "2"}};
    // The signal is upper-cased but not trimmed, so its trailing blank makes it unknown. With both
    // ends missing, start is the one reported. The window 23.5 to 24 lies within the day, yet the
    // last step starts at 23, so it covers no step and is refused. 1e400 exceeds the range of a
    // double and is reported as inf.
    for (const Case& c : {
             Case{"signal with a blank",
                  {{{"signal", "simple "}, {"start", "1"}, {"end", "2"}}},
                  "signal OpenADR \"SIMPLE \" inconnu (SIMPLE, LOAD_DISPATCH, ELECTRICITY_PRICE)"},
             Case{"end missing", {{{"start", "1"}}}, "évènement d'effacement : attribut 'end' manquant"},
             Case{"both missing", {{{"value", "1"}}}, "évènement d'effacement : attribut 'start' manquant"},
             Case{"empty window", {{{"start", "2"}, {"end", "2"}}}, "évènement d'effacement : fin avant le début"},
             Case{"reversed window", {{{"start", "3"}, {"end", "2"}}}, "évènement d'effacement : fin avant le début"},
             Case{"after the horizon",
                  {{{"start", "23.5"}, {"end", "24"}}},
                  "évènement d'effacement hors de l'horizon (24 h)"},
             Case{"second element fails, third never read",
                  {good, {{"start", "5"}}, {{"signal", "nope"}}},
                  "évènement d'effacement : attribut 'end' manquant"},
             Case{"infinite start",
                  {{{"start", "-inf"}, {"end", "2"}}},
                  "attribut start de l'évènement d'effacement DR1 : valeur non finie (-inf)"},
             Case{"NaN value",
                  {{{"start", "1"}, {"end", "2"}, {"value", "nan"}}},
                  "attribut value de l'évènement d'effacement DR1 : valeur non finie (nan)"},
             Case{"infinite notice",
                  {{{"start", "1"}, {"end", "2"}, {"notice", "1e400"}}},
                  "attribut notice de l'évènement d'effacement DR1 : valeur non finie (inf)"},
         }) {
        SCOPED_TRACE(c.name);
        expectError<core::BridgeError>([&] { (void)dr_events(eventsTree(c.events), 24, 1.0); }, c.text);
    }
}

TEST(DrEvents, TextThatIsNotANumberIsAMalformedRequest) {
    expectError<core::ValueError>(
        [] {
            (void)dr_events(eventsTree({{{"start", "dix"}, {"end", "2"}}}), 24, 1.0);
        },
        "évènement d'effacement : attribut start non numérique ('dix')");
    // Handlers are tried in order: with BridgeError first, an error of that type cannot pass as a
    // ValueError, whatever their inheritance.
    try {
        (void)dr_events(eventsTree({{{"start", "1"}, {"end", "2"}, {"penalty", "1,5"}}}), 24, 1.0);
        ADD_FAILURE() << "no error";
    } catch (const core::BridgeError&) {
        ADD_FAILURE() << "a conversion failure is no study refusal";
    } catch (const core::ValueError& e) {
        // A decimal comma is refused with the text as written, not cut short to 1.
        EXPECT_EQ(std::string(e.what()), "évènement d'effacement : attribut penalty non numérique ('1,5')");
    }
}

}  // namespace
}  // namespace tarvolt::bridge
