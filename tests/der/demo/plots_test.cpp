/*
 * Exercises the figure code from the search for the driver to the finished PNG file. For an empty
 * directory name plt returns an empty optional; otherwise it checks the driver, makes the
 * directory and hands back a Plotter, whose save draws one Figure into a file there. The tests
 * swap the driver folder through PLPLOT_DRV_DIR, which belongs to the whole process, so they must
 * not run in parallel threads. Those that obtain a Plotter need a working PNG driver.
 */
#include "der/demo/plots.hpp"

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/demo/figure_checks.hpp"
#include "support/expect_error.hpp"

// The libraries behind the PNG driver (fonts, driver loading, pixel buffers) keep allocations for the life of
// the process; sanitizer builds would report them as leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer takes one rule per line and drops a leak when a module, function or source
    // file in its allocation stack matches the text after "leak:".
    return "leak:libfontconfig.so\nleak:libltdl.so\nleak:libpixman-1.so\n";
}

namespace tarvolt::der::demo {
namespace {

using testing::DriverFolder;
using testing::expect_png;
using testing::ScratchFolder;
using tarvolt::testing::expectError;

TEST(FigureFacility, NothingAskedNothingLoaded) {
    // Even without any driver, no figure directory means no facility and no failure.
    const ScratchFolder empty("nothing_asked");
    const DriverFolder none(empty.path());
    EXPECT_FALSE(plt("").has_value());
}

// Two messages tell the cases apart: "absent" when no description in the folder names pngcairo,
// "ne se charge pas" with the library's path when one does but cairo.so is missing or cannot be
// loaded.
TEST(FigureFacility, AbsentDriverFailsBeforeAnyDirectoryIsMade) {
    const ScratchFolder drivers("drivers");
    const ScratchFolder figures("absent");
    struct Case {
        const char* name;
        std::string info;     // content of the driver description, none when empty
        bool library;         // a file where the driver library should be
        std::string message;  // after the common start
    };
    const std::filesystem::path folder = drivers.path();
    const std::string missing = "tracé des figures impossible : le pilote PNG de PLplot (pngcairo) est absent de ";
    const std::string unloadable =
        "tracé des figures impossible : le pilote PNG de PLplot (pngcairo) ne se charge pas depuis ";
    const Case cases[] = {
        {"empty driver folder", "", false, missing + folder.string()},
        {"only other devices", "svgcairo:Cairo SVG Driver:0:cairo:104:svgcairo\n", false, missing + folder.string()},
        {"device named, library missing", "pngcairo:Cairo PNG Driver:0:cairo:105:pngcairo\n", false,
         unloadable + (folder / "cairo.so").string()},
        {"device named, library not loadable", "pngcairo:Cairo PNG Driver:0:cairo:105:pngcairo\n", true,
         unloadable + (folder / "cairo.so").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each round, or the description and cairo.so of an earlier case would decide
        // the next one.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (!c.info.empty()) std::ofstream(folder / "cairo.driver_info") << c.info;
        // The file exists but is plain text, so the loader refuses it; the message is the same as
        // for a missing library.
        if (c.library) std::ofstream(folder / "cairo.so") << "not a shared library";
        const DriverFolder scoped(folder);
        const std::filesystem::path target = figures.path() / "a" / "b";
        expectError<core::ServerError>([&] { (void)plt(target.string()); }, c.message);
        EXPECT_FALSE(std::filesystem::exists(figures.path() / "a"));
    }
    {
        SCOPED_TRACE("driver folder missing");
        // This folder is never created, and the answer is the "absent" message rather than a file
        // system error.
        const DriverFolder scoped(folder / "nowhere");
        expectError<core::ServerError>([&] { (void)plt((figures.path() / "c").string()); },
                                       missing + (folder / "nowhere").string());
        EXPECT_FALSE(std::filesystem::exists(figures.path() / "c"));
    }
}

// A plain file stands where the directory should be, then where its parent should be. The driver
// is checked before the directory, so this test needs the driver present: without it, the other
// message would come first.
TEST(FigureFacility, DirectoryThatCannotBeMade) {
    const ScratchFolder scratch("not_a_folder");
    const std::filesystem::path file = scratch.path() / "plain";
    std::ofstream(file) << "x";
    expectError<core::ServerError>([&] { (void)plt(file.string()); },
                                   "dossier des figures impossible à créer : " + file.string());
    expectError<core::ServerError>([&] { (void)plt((file / "below").string()); },
                                   "dossier des figures impossible à créer : " + (file / "below").string());
}

TEST(FigurePoints, StepsHoldEachValueUpToTheNextX) {
    struct Case {
        std::vector<double> x, y, sx, sy;
    };
    // n points become 2n − 1. In the last case 5 is held from x = 0 to 1 and the drop to −1
    // happens at x = 1, so 1 appears twice; the last value gets no width of its own.
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{3.0}, {7.0}, {3.0}, {7.0}},
        {{0.0, 1.0, 2.0}, {5.0, -1.0, 4.0}, {0.0, 1.0, 1.0, 2.0, 2.0}, {5.0, 5.0, -1.0, -1.0, 4.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x.size());
        // Old content that step_points must replace, even when the result is empty.
        std::vector<double> sx{99.0};
        std::vector<double> sy{99.0};
        step_points(c.x, c.y, sx, sy);
        EXPECT_EQ(sx, c.sx);
        EXPECT_EQ(sy, c.sy);
    }
}

TEST(FigureSize, InchesAt110DotsPerInchAndNothingElse) {
    // 8 × 6 inches at 110 dots per inch.
    EXPECT_EQ(figure_pixels(8.0), 880);
    EXPECT_EQ(figure_pixels(6.0), 660);
    EXPECT_EQ(figure_pixels(9.0), 990);
    // NaN compares false with everything, so a check such as inches <= 0 alone would let it pass.
    for (const double inches : {0.0, -8.0, 100.5, 1e300, double(NAN)}) {
        SCOPED_TRACE(inches);
        expectError<core::ValueError>([&] { (void)figure_pixels(inches); },
                                      fmt::format("taille de figure invalide : {} pouces", inches));
    }
    const ScratchFolder scratch("size");
    const std::optional<Plotter> plotter = plt(scratch.path().string());
    ASSERT_TRUE(plotter.has_value());
    // The panel is there so that the width is the only fault; the next figure has the default size
    // and no panel. Neither leaves a file.
    expectError<core::ValueError>([&] { plotter->save(Figure{.width_in = 0.0, .panels = {Panel{}}}, "s.png"); },
                                  "taille de figure invalide : 0 pouces");
    expectError<core::ValueError>([&] { plotter->save(Figure{}, "s.png"); }, "figure sans panneau");
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "s.png"));
}

// Every kind of element on the figure at once, with the awkward values a study can give.
Figure busy_figure(double height_in) {
    const std::vector<double> x{0.0, 1.0, 2.0, 3.0};
    Panel upper{.y_label = "kW", .legend = {.shown = true, .font_size = 7.0, .columns = 4, .above = true}};
    upper.areas.push_back({.x = x,
                           .layers = {{1.0, 2.0, 3.0, 2.0}, {0.5, 0.5, 0.0, 1.0}},
                           .labels = {"PV", "DG1"},
                           .steps = true});
    upper.areas.push_back({.x = x, .layers = {{-1.0, 0.0, -0.5, 0.0}}, .labels = {"charge"}, .colours = {"#9b59b6"}});
    // The NaN is a missing value in the middle of a curve, and the label has letters outside
    // ASCII.
    upper.curves.push_back({.x = x, .y = {1.0, NAN, 2.0, 2.5}, .label = "é à φ", .style = LineStyle::dotted});
    upper.lines.push_back({.y = 0.0, .width = 0.5});
    Panel lower{.y_label = "SOC (kWh)", .legend = {.shown = true}};
    lower.curves.push_back({.x = x, .y = {4.0, 4.0, 4.0, 4.0}, .label = "flat", .steps = true});
    lower.lines.push_back({.y = 1.05, .colour = "#808080", .style = LineStyle::dashed});
    // No areas, curves or lines, hence no data to scale the axes from.
    Panel empty{};
    return Figure{.width_in = 8.0, .height_in = height_in, .panels = {upper, lower, empty}, .x_label = "heure"};
}

TEST(FigureFacility, DrawsPngFilesOfTheFigureSize) {
    const ScratchFolder scratch("drawn");
    const std::filesystem::path target = scratch.path() / "one" / "two";
    const std::optional<Plotter> plotter = plt(target.string());
    ASSERT_TRUE(plotter.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(target));

    // An existing figure of the same name is replaced.
    std::ofstream(target / "busy.png") << "an old figure";
    plotter->save(busy_figure(6.0), "busy.png");
    expect_png(target / "busy.png", 880, 660);
    // Same Plotter, other height: the page size follows each figure, here 9 × 110 = 990.
    plotter->save(busy_figure(9.0), "tall.png");
    expect_png(target / "tall.png", 880, 990);
    // An existing directory is accepted as it is.
    EXPECT_TRUE(plt(target.string()).has_value());
    expect_png(target / "busy.png", 880, 660);

    // What is drawn reaches the file: the same figure gives the same bytes, one curve less other bytes.
    plotter->save(busy_figure(6.0), "again.png");
    // The figure keeps its size and its three panels, so differing bytes can come only from the
    // second panel.
    Figure fewer = busy_figure(6.0);
    fewer.panels[1].curves.clear();
    plotter->save(fewer, "fewer.png");
    const std::string busy = tarvolt::testing::readFile((target / "busy.png").string());
    // Equal bytes also mean that nothing tied to the moment of writing, such as a time stamp, goes
    // into the file.
    EXPECT_EQ(tarvolt::testing::readFile((target / "again.png").string()), busy);
    EXPECT_NE(tarvolt::testing::readFile((target / "fewer.png").string()), busy);
}

TEST(FigureFacility, UnwritableFigureFileFailsWithoutEndingTheProcess) {
    const ScratchFolder scratch("unwritable");
    const std::optional<Plotter> plotter = plt(scratch.path().string());
    ASSERT_TRUE(plotter.has_value());
    // A directory already bears the file's name, so opening it for writing fails whatever the
    // user's rights, root included.
    std::filesystem::create_directories(scratch.path() / "taken.png");
    const std::filesystem::path taken = scratch.path() / "taken.png";
    expectError<core::ServerError>([&] { plotter->save(busy_figure(6.0), "taken.png"); },
                                   "fichier de figure impossible à écrire : " + taken.string());
    // The library is left usable for the next figure.
    plotter->save(busy_figure(6.0), "next.png");
    expect_png(scratch.path() / "next.png", 880, 660);
}

TEST(FigureFacility, ExtremeValuesStillGiveAFigure) {
    const ScratchFolder scratch("extreme");
    const std::optional<Plotter> plotter = plt(scratch.path().string());
    ASSERT_TRUE(plotter.has_value());
    struct Case {
        const char* name;
        std::vector<double> x, y;
    };
    // The first span, 3.4e308, overflows a double to infinity; 1 + 1e-15 is only a few
    // representable steps above 1; one point spans nothing; the last two leave no finite value to
    // scale from.
    const Case cases[] = {
        {"largest reals", {0.0, 1.0}, {-1.7e308, 1.7e308}},
        {"tiny span", {0.0, 1e-300}, {1.0, 1.0 + 1e-15}},
        {"one point", {5.0}, {2.0}},
        {"nothing finite", {NAN, INFINITY}, {NAN, -INFINITY}},
        {"no points", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Figure figure{.panels = {Panel{.legend = {.shown = true}}}};
        figure.panels[0].curves.push_back({.x = c.x, .y = c.y, .label = c.name, .steps = true});
        figure.panels[0].areas.push_back({.x = c.x, .layers = {c.y}});
        plotter->save(figure, "extreme.png");
        expect_png(scratch.path() / "extreme.png", 880, 660);
    }
}

TEST(FigureFacility, BadColourRefusedBeforeDrawing) {
    const ScratchFolder scratch("colour");
    const std::optional<Plotter> plotter = plt(scratch.path().string());
    ASSERT_TRUE(plotter.has_value());
    // A colour is "#" and six hexadecimal digits: a name, five digits, and a sixth character that
    // is no hexadecimal digit are each refused.
    for (const char* colour : {"red", "#12345", "#12345g"}) {
        SCOPED_TRACE(colour);
        Figure figure{.panels = {Panel{}}};
        figure.panels[0].curves.push_back({.x = {0.0, 1.0}, .y = {0.0, 1.0}, .colour = colour});
        expectError<core::ValueError>([&] { plotter->save(figure, "c.png"); },
                                      std::string("couleur de figure invalide : '") + colour + "'");
    }
}

}  // namespace
}  // namespace tarvolt::der::demo
