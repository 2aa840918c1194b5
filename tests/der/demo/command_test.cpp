/*
 * Runs the demonstrations and a study file in process, with a string stream in place of standard
 * output, and compares what they print, write and return. An empty third argument to run_demos
 * asks for text only, and a directory asks for figures as well. The tests without a driver point
 * PLPLOT_DRV_DIR at an empty folder through DriverFolder, while the PNG test needs a working
 * driver on the machine.
 */
#include "der/demo/command.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/demo/figure_checks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::demo {
namespace {

// std::getline gives no extra entry after a final newline, so "a\nb\n" yields two and the sizes
// below are counts of printed lines. An empty text yields none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The process id keeps test programs running at the same time apart. Tests of one process share
// the folder, so each needs names of its own; the entry called name is not created.
std::filesystem::path scratch(std::string_view name) {
    const auto dir = std::filesystem::temp_directory_path() / ("tarvolt_der_demo_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

TEST(DemoCommand, ChoicesInTableOrderThenAll) {
    EXPECT_EQ(demo_choices(),
              (std::vector<std::string>{"static", "dynamic", "emt", "dispatch", "opf", "sizing", "all"}));
    std::ostringstream out;
    EXPECT_THROW(run_demos("Static", out, ""), core::ValueError);
    EXPECT_TRUE(out.str().empty());
}

// An independent sweep of the IEEE 33-bus feeder gives 202.677 kW of losses and 0.91309 pu at bus 18.
TEST(DemoCommand, StaticDemoLinesInOrder) {
    std::ostringstream out;
    run_demos("static", out, "");
    const auto got = lines(out.str());
    ASSERT_EQ(got.size(), 8U);
    EXPECT_EQ(got[0], "== Régime statique ==");
    // rfind from position 0 can match only at the start, so a result of 0 means "begins with". The
    // expected numbers are the reference values rounded as printed: 202.677 gives 202.68 and
    // 0.91309 gives 0.9131.
    EXPECT_EQ(got[1].rfind("IEEE 33 noeuds : Source : P = 3917.68 kW, Q = 2435.14 kvar ; pertes = 202.68 kW / "
                           "135.14 kvar ; Vmin = 0.9131 pu (18.",
                           0),
              0U);
    EXPECT_EQ(got[2].rfind("Départ BT 400 V déséquilibré : ", 0), 0U);
    EXPECT_EQ(got[3].rfind("  déséquilibre max VUF = ", 0), 0U);
    EXPECT_EQ(got[3].substr(got[3].size() - 2), " %");
    const std::string_view modes[] = {"pf      : Vmax", "volt_var: Vmax", "vv_vw   : Vmax"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(got[static_cast<std::size_t>(5 + k)].find(modes[k]), std::string::npos) << got[5 + k];
    }
}

TEST(DemoCommand, DynamicDemoPrintsTheCriticalClearingTime) {
    std::ostringstream out;
    run_demos("dynamic", out, "");
    const auto got = lines(out.str());
    ASSERT_EQ(got.size(), 5U);
    EXPECT_EQ(got[1], "Machine – réseau infini : temps critique d'élimination (critère des aires) = 195 ms");
    EXPECT_EQ(got[2].rfind("Micro-réseau (groupe diesel, batterie formant le réseau, PV suiveur) : 6 s simulées en ", 0),
              0U);
    EXPECT_NE(got[4].find("réseau resynchronisé : "), std::string::npos);
}

TEST(DemoCommand, EmtDemoPrintsBothPllsInOrder) {
    std::ostringstream out;
    run_demos("emt", out, "");
    const auto got = lines(out.str());
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0], "== Régime électromagnétique (EMT, modèle moyen) ==");
    // The settled power after the step is the 100 kW set-point, printed to 10 W.
    EXPECT_EQ(got[1].rfind("  PLL SRF : P établi 100.00 kW ; creux monophasé 50 % : ondulation de P ", 0), 0U);
    EXPECT_EQ(got[2].rfind("  PLL MAF : P établi 100.00 kW", 0), 0U);
    // The expected ending is 17 bytes of ASCII, so the cut cannot fall inside an accented letter.
    EXPECT_EQ(got[2].substr(got[2].size() - 17), "suivi : 50.500 Hz");
}

// With "all" the static demonstration comes first: its eight lines are written, then its figure
// asks for the PNG driver, and the ServerError leaves run_demos before the dynamic one starts.
TEST(DemoCommand, FiguresWithoutFacilityFailAfterTheLinesAndMakeNoDirectory) {
    const testing::ScratchFolder drivers("no_png_driver");
    // Declared after the folder it points to, so the environment variable is put back before that
    // folder is removed.
    const testing::DriverFolder absent(drivers.path());
    const auto dir = scratch("figures") / "a" / "b";
    std::ostringstream out;
    tarvolt::testing::expectError<core::ServerError>(
        [&] { run_demos("all", out, dir.string()); },
        "tracé des figures impossible : le pilote PNG de PLplot (pngcairo) est absent de " + drivers.path().string());
    // Every line of the first demonstration, then nothing of the next one.
    const auto got = lines(out.str());
    EXPECT_EQ(got.size(), 8U);
    EXPECT_EQ(got.front(), "== Régime statique ==");
    EXPECT_EQ(out.str().find("dynamique"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path()));
}

// The driver folder is empty, so asking for the plotting facility would throw. A normal return
// shows that opf accepts a directory without asking, and does not make it either.
TEST(DemoCommand, DemonstrationsWithoutFigureNeverAskForTheFacility) {
    const testing::ScratchFolder drivers("no_png_driver_opf");
    const testing::DriverFolder absent(drivers.path());
    const auto dir = scratch("opf_figures");
    std::ostringstream out;
    run_demos("opf", out, dir.string());
    EXPECT_EQ(lines(out.str()).size(), 3U);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(DemoCommand, EachFigureIsOnePngOfItsSizeInTheNewDirectory) {
    const testing::ScratchFolder scratch_dir("demo_figures");
    // Two levels missing: both are created.
    const auto dir = scratch_dir.path() / "a" / "b";
    struct Case {
        std::string_view demo;
        std::string file;
        std::uint32_t width, height;  // 110 dots per inch of the figure's inches
        std::size_t lines;
    };
    const Case cases[] = {
        {"static", "statique_qsts.png", 880, 660, 8},
        {"dynamic", "dynamique_microreseau.png", 880, 880, 5},
        {"emt", "emt_onduleur.png", 880, 990, 3},
        {"dispatch", "dispatch_microreseau.png", 880, 660, 3},
    };
    // Grows with the rounds because the four cases share one directory. After the second round
    // exactly statique_qsts.png and dynamique_microreseau.png must be there, so a stray file or a
    // lost earlier figure fails the comparison.
    std::set<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo);
        std::ostringstream out;
        run_demos(c.demo, out, dir.string());
        EXPECT_EQ(lines(out.str()).size(), c.lines);
        testing::expect_png(dir / c.file, c.width, c.height);
        expected.insert(c.file);
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) found.insert(entry.path().filename());
        EXPECT_EQ(found, expected);
    }
}

TEST(DemoCommand, StudyFileWrittenIndentedWithItsStatus) {
    const auto study = scratch("study.json");
    std::ofstream(study) << R"({"study": "étude"})";
    std::ostringstream out;
    // An unknown study does not throw: it becomes a JSON result with status "error", written out
    // as usual, and the return value 1 carries the failure.
    EXPECT_EQ(run_study_file(study.string(), "", out), 1);
    EXPECT_EQ(out.str(), "{\n \"status\": \"error\",\n \"study\": \"étude\",\n \"message\": \"ValueError: étude inconnue : "
                         "'étude'\"\n}\n");

    const auto ok = scratch("ok.json");
    std::ofstream(ok) << R"({"study": "loadflow3ph", "feeder": {"source": "S", "buses": [{"name": "S", "kv": 0.4}]}})";
    const auto result = scratch("result.json");
    std::ofstream(result) << "old content that is longer than the new one, to be truncated entirely";
    std::ostringstream silent;
    EXPECT_EQ(run_study_file(ok.string(), result.string(), silent), 0);
    EXPECT_TRUE(silent.str().empty());
    std::ifstream in(result);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.rfind("{\n \"status\": \"ok\",\n \"study\": \"loadflow3ph\",\n \"converged\": ", 0), 0U);
    // Each nesting level adds one space: "S" stands at two, "v_pu" at three and its numbers at
    // four.
    EXPECT_NE(written.find("\n  \"S\": {\n   \"v_pu\": [\n    1.0,"), std::string::npos) << written;
    EXPECT_NE(written.back(), '\n');

    // A study that cannot be read or parsed gives no result to write, so both cases come out as
    // exceptions rather than as status 1.
    EXPECT_THROW((void)run_study_file(scratch("missing.json").string(), "", out), core::ServerError);
    const auto bad = scratch("bad.json");
    std::ofstream(bad) << "{";
    EXPECT_THROW((void)run_study_file(bad.string(), "", out), core::ValueError);
}

}  // namespace
}  // namespace tarvolt::der::demo
