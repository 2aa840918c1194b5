#include "der/demo/plots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <dlfcn.h>
#include <plplot.h>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::der::demo {
namespace {

constexpr std::string_view PNG_DEVICE = "pngcairo";

// PLplot looks for its drivers where this variable points, else where it was installed.
std::filesystem::path driver_directory() {
    const char* set = std::getenv("PLPLOT_DRV_DIR");
    if (set != nullptr && *set != '\0') return set;
    return TARVOLT_PLPLOT_DRV_DIR;
}

// The file of the PNG device as the directory's driver descriptions name it ("device:menu:…:file:…"), or
// nothing. PLplot builds its device table from these descriptions; a device missing from them would make it
// ask for one on the terminal.
std::string png_driver_file(const std::filesystem::path& directory) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".driver_info") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(fmt::format("{}:", PNG_DEVICE), 0) != 0) continue;
            std::vector<std::string> fields;
            std::size_t from = 0;
            for (std::size_t colon; (colon = line.find(':', from)) != std::string::npos; from = colon + 1) {
                fields.push_back(line.substr(from, colon - from));
            }
            fields.push_back(line.substr(from));
            if (fields.size() >= 4 && !fields[3].empty()) return fields[3];
        }
    }
    return {};
}

struct LibraryClose {
    void operator()(void* handle) const { dlclose(handle); }
};

// Loads the PNG driver the way PLplot will, so that its absence is reported before anything is drawn and
// PLplot never reaches its own fatal exit or its terminal prompt.
void require_png_driver() {
    const std::filesystem::path directory = driver_directory();
    const std::string file = png_driver_file(directory);
    if (file.empty()) {
        throw core::ServerError(fmt::format(
            "tracé des figures impossible : le pilote PNG de PLplot ({}) est absent de {}", PNG_DEVICE,
            directory.string()));
    }
    const std::filesystem::path library = directory / (file + ".so");
    // Kept mapped after the check: unloading the driver here would free its code while the blocks its start-up
    // code allocated stay in use, and PLplot loads the same file again for every figure anyway.
    const std::unique_ptr<void, LibraryClose> handle(
        dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    const std::string entry = fmt::format("plD_dispatch_init_{}", PNG_DEVICE);
    if (!handle || dlsym(handle.get(), entry.c_str()) == nullptr) {
        throw core::ServerError(fmt::format(
            "tracé des figures impossible : le pilote PNG de PLplot ({}) ne se charge pas depuis {}", PNG_DEVICE,
            library.string()));
    }
}

// PLplot ends the process on a fatal error unless its exit handler leaves first; failing the figure is the
// only way to keep the command's own failure path (printed lines kept, message, status 1).
int fail_instead_of_exit(const char* message) {
    throw core::ServerError(fmt::format("tracé de la figure impossible : {}", message));
}
void fail_on_abort(const char* message) {
    throw core::ServerError(fmt::format("tracé de la figure impossible : {}", message));
}
int exit_quietly(const char*) { return 1; }
void ignore_abort(const char*) {}

// One drawing on PLplot's default stream; ending it resets the whole library, so that each figure starts
// from a clean state (and reads its driver directory anew).
class Drawing {
public:
    Drawing() {
        plsexit(fail_instead_of_exit);
        plsabort(fail_on_abort);
    }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
    ~Drawing() {
        // Nothing may leave a destructor: a failure while closing is ignored, the figure is lost anyway.
        plsabort(ignore_abort);
        plsexit(exit_quietly);
        plend();
    }
};

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb parse_colour(const std::string& colour) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    bool ok = colour.size() == 7 && colour[0] == '#';
    for (std::size_t k = 1; ok && k < 7; ++k) ok = digit(colour[k]) >= 0;
    if (!ok) throw core::ValueError(fmt::format("couleur de figure invalide : '{}'", colour));
    const auto byte = [&](std::size_t at) { return 16 * digit(colour[at]) + digit(colour[at + 1]); };
    return {byte(1), byte(3), byte(5)};
}

// The default colour cycle of a panel.
constexpr std::string_view CYCLE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                      "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Colour map 0 of the figure: 0 the white background, 1 black for axes and texts, then one entry per colour.
class Palette {
public:
    explicit Palette(const Figure& figure) {
        colours_.emplace_back("#ffffff");
        colours_.emplace_back("#000000");
        for (const Panel& panel : figure.panels) {
            std::size_t next = 0;
            for (const StackedArea& area : panel.areas) {
                for (std::size_t k = 0; k < area.layers.size(); ++k) {
                    add(k < area.colours.size() ? area.colours[k] : std::string(CYCLE[next++ % std::size(CYCLE)]));
                }
            }
            for (const Curve& curve : panel.curves) {
                add(curve.colour.empty() ? std::string(CYCLE[next++ % std::size(CYCLE)]) : curve.colour);
            }
            for (const ReferenceLine& line : panel.lines) add(line.colour);
        }
    }
    // After the stream has started: its own map 0 is set then.
    void install() const {
        plscmap0n(static_cast<PLINT>(colours_.size()));
        for (std::size_t k = 0; k < colours_.size(); ++k) {
            const Rgb c = parse_colour(colours_[k]);
            plscol0(static_cast<PLINT>(k), c.r, c.g, c.b);
        }
    }
    [[nodiscard]] PLINT index(const std::string& colour) const {
        for (std::size_t k = 0; k < colours_.size(); ++k) {
            if (colours_[k] == colour) return static_cast<PLINT>(k);
        }
        return 1;
    }

private:
    void add(const std::string& colour) {
        (void)parse_colour(colour);
        if (std::find(colours_.begin(), colours_.end(), colour) == colours_.end()) colours_.push_back(colour);
    }
    std::vector<std::string> colours_;
};

PLINT style_number(LineStyle style) {
    switch (style) {
        case LineStyle::solid: return 1;
        case LineStyle::dotted: return 2;
        case LineStyle::dashed: return 3;
    }
    return 1;
}

// Line widths are given in points like the figure's fonts; PLplot's width 1 is about half a point here.
PLFLT pen(double points) { return 2.0 * points; }

struct Range {
    double lo = INFINITY;
    double hi = -INFINITY;
    void add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    [[nodiscard]] bool empty() const { return lo > hi; }
    // A margin of 5 % on each side, as the eye expects; a flat range gets a unit band.
    [[nodiscard]] Range padded() const {
        if (empty()) return {0.0, 1.0};
        if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(hi))) {
            const double half = std::max(1.0, std::fabs(hi) * 0.05);
            return {lo - half, hi + half};
        }
        // Halves first: the span of two reals near the largest one overflows.
        const double m = 0.05 * hi - 0.05 * lo;
        return {lo - m, hi + m};
    }
};

// The tops of each layer of a stacked area, the zero line first.
std::vector<std::vector<double>> stacked_levels(const StackedArea& area) {
    std::vector<std::vector<double>> levels;
    levels.emplace_back(area.x.size(), 0.0);
    for (const std::vector<double>& layer : area.layers) {
        std::vector<double> top = levels.back();
        for (std::size_t i = 0; i < top.size(); ++i) top[i] += i < layer.size() ? layer[i] : 0.0;
        levels.push_back(std::move(top));
    }
    return levels;
}

// Draws the finite runs of a series, a non-finite point ending one run.
void draw_line(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<PLFLT> rx;
    std::vector<PLFLT> ry;
    const auto flush = [&] {
        if (rx.size() >= 2) plline(static_cast<PLINT>(rx.size()), rx.data(), ry.data());
        rx.clear();
        ry.clear();
    };
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(x[i]) && std::isfinite(y[i])) {
            rx.push_back(x[i]);
            ry.push_back(y[i]);
        } else {
            flush();
        }
    }
    flush();
}

void fill_between(const std::vector<double>& x, const std::vector<double>& lower, const std::vector<double>& upper,
                  bool steps) {
    std::vector<double> xl, yl, xu, yu;
    if (steps) {
        step_points(x, lower, xl, yl);
        step_points(x, upper, xu, yu);
    } else {
        xl = x;
        yl = lower;
        xu = x;
        yu = upper;
    }
    std::vector<PLFLT> px(xu.begin(), xu.end());
    std::vector<PLFLT> py(yu.begin(), yu.end());
    for (std::size_t i = xl.size(); i-- > 0;) {
        px.push_back(xl[i]);
        py.push_back(yl[i]);
    }
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (!std::isfinite(px[i]) || !std::isfinite(py[i])) return;  // no sound outline
    }
    if (px.size() >= 3) plfill(static_cast<PLINT>(px.size()), px.data(), py.data());
}

struct LegendEntry {
    PLINT kind;
    std::string text;
    PLINT colour;
    PLINT style;
    PLFLT width;
};

// The corner of the panel that its curves cross least, for a legend inside the panel; in this order on a tie.
constexpr PLINT CORNERS[] = {PL_POSITION_RIGHT | PL_POSITION_TOP, PL_POSITION_LEFT | PL_POSITION_TOP,
                             PL_POSITION_LEFT | PL_POSITION_BOTTOM, PL_POSITION_RIGHT | PL_POSITION_BOTTOM};

PLINT emptiest_corner(const Panel& panel, const Range& x, const Range& y) {
    std::size_t counts[std::size(CORNERS)] = {};
    // About the room a legend of a few entries takes, in parts of the panel.
    constexpr double width = 0.35;
    constexpr double height = 0.35;
    for (const Curve& curve : panel.curves) {
        const std::size_t n = std::min(curve.x.size(), curve.y.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double u = (curve.x[i] - x.lo) / (x.hi - x.lo);
            const double v = (curve.y[i] - y.lo) / (y.hi - y.lo);
            if (!std::isfinite(u) || !std::isfinite(v)) continue;
            for (std::size_t k = 0; k < std::size(CORNERS); ++k) {
                const bool right = (CORNERS[k] & PL_POSITION_RIGHT) != 0;
                const bool top = (CORNERS[k] & PL_POSITION_TOP) != 0;
                if ((right ? u >= 1.0 - width : u <= width) && (top ? v >= 1.0 - height : v <= height)) ++counts[k];
            }
        }
    }
    std::size_t best = 0;
    for (std::size_t k = 1; k < std::size(CORNERS); ++k) {
        if (counts[k] < counts[best]) best = k;
    }
    return CORNERS[best];
}

void draw_legend(const Legend& legend, PLINT corner, const std::vector<LegendEntry>& entries) {
    if (!legend.shown || entries.empty()) return;
    const PLINT n = static_cast<PLINT>(entries.size());
    const PLINT columns = std::clamp<PLINT>(legend.columns, 1, n);
    const PLINT rows = (n + columns - 1) / columns;
    std::vector<PLINT> kinds, text_colours, box_colours, box_patterns, line_colours, line_styles;
    std::vector<PLFLT> box_scales, box_widths, line_widths;
    std::vector<const char*> texts;
    for (const LegendEntry& e : entries) {
        kinds.push_back(e.kind);
        text_colours.push_back(1);
        texts.push_back(e.text.c_str());
        box_colours.push_back(e.colour);
        box_patterns.push_back(0);
        box_scales.push_back(0.8);
        box_widths.push_back(1.0);
        line_colours.push_back(e.colour);
        line_styles.push_back(e.style);
        line_widths.push_back(e.width);
    }
    const PLINT position = legend.above ? PL_POSITION_LEFT | PL_POSITION_BOTTOM | PL_POSITION_INSIDE
                                        : corner | PL_POSITION_INSIDE;
    // Above: the lower left corner at (0, 1.01) of the panel's axes.
    const PLFLT y = legend.above ? 1.01 : 0.02;
    const PLFLT x = legend.above ? 0.0 : 0.02;
    // A shorter line sample above the panel, where four columns of long labels must fit the width.
    const PLFLT sample = legend.above ? 0.03 : 0.05;
    PLFLT width = 0.0;
    PLFLT height = 0.0;
    pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX | PL_LEGEND_ROW_MAJOR, position, x, y,
             sample, 0, 1, 1, rows, columns, n, kinds.data(), 0.6, legend.font_size / 10.0, 2.0, 0.0,
             text_colours.data(), texts.data(), box_colours.data(), box_patterns.data(), box_scales.data(),
             box_widths.data(), line_colours.data(), line_styles.data(), line_widths.data(), nullptr, nullptr,
             nullptr, nullptr);
}

void draw_panel(const Panel& panel, const Palette& palette, Range x_range, bool bottom, const std::string& x_label) {
    Range y_range;
    for (const StackedArea& area : panel.areas) {
        for (const std::vector<double>& level : stacked_levels(area)) {
            for (const double v : level) y_range.add(v);
        }
    }
    for (const Curve& curve : panel.curves) {
        for (const double v : curve.y) y_range.add(v);
    }
    for (const ReferenceLine& line : panel.lines) y_range.add(line.y);
    const Range y = y_range.padded();
    plwind(x_range.lo, x_range.hi, y.lo, y.hi);

    std::vector<LegendEntry> entries;
    std::size_t next = 0;
    pllsty(1);
    for (const StackedArea& area : panel.areas) {
        const std::vector<std::vector<double>> levels = stacked_levels(area);
        for (std::size_t k = 0; k < area.layers.size(); ++k) {
            const PLINT colour = palette.index(
                k < area.colours.size() ? area.colours[k] : std::string(CYCLE[next++ % std::size(CYCLE)]));
            plcol0(colour);
            plpsty(0);
            fill_between(area.x, levels[k], levels[k + 1], area.steps);
            if (k < area.labels.size() && !area.labels[k].empty()) {
                entries.push_back({PL_LEGEND_COLOR_BOX, area.labels[k], colour, 1, 1.0});
            }
        }
    }
    for (const Curve& curve : panel.curves) {
        const PLINT colour =
            palette.index(curve.colour.empty() ? std::string(CYCLE[next++ % std::size(CYCLE)]) : curve.colour);
        plcol0(colour);
        pllsty(style_number(curve.style));
        plwidth(pen(curve.width));
        if (curve.steps) {
            std::vector<double> sx, sy;
            step_points(curve.x, curve.y, sx, sy);
            draw_line(sx, sy);
        } else {
            draw_line(curve.x, curve.y);
        }
        if (!curve.label.empty()) {
            entries.push_back({PL_LEGEND_LINE, curve.label, colour, style_number(curve.style), pen(curve.width)});
        }
    }
    for (const ReferenceLine& line : panel.lines) {
        plcol0(palette.index(line.colour));
        pllsty(style_number(line.style));
        plwidth(pen(line.width));
        draw_line({x_range.lo, x_range.hi}, {line.y, line.y});
    }
    pllsty(1);
    plwidth(pen(0.8));
    plcol0(1);
    plbox(bottom ? "bcnst" : "bcst", 0.0, 0, "bcnstv", 0.0, 0);
    if (!panel.y_label.empty()) plmtex("l", 5.0, 0.5, 0.5, panel.y_label.c_str());
    if (bottom && !x_label.empty()) plmtex("b", 3.0, 0.5, 0.5, x_label.c_str());
    draw_legend(panel.legend, emptiest_corner(panel, x_range, y), entries);
}

}  // namespace

int figure_pixels(double inches) {
    // Beyond a few metres of figure the pixel count would not even fit the library's integers.
    if (!(inches > 0.0 && inches <= MAX_FIGURE_INCHES)) {
        throw core::ValueError(fmt::format("taille de figure invalide : {} pouces", inches));
    }
    return static_cast<int>(std::lround(inches * FIGURE_DPI));
}

void step_points(const std::vector<double>& x, const std::vector<double>& y, std::vector<double>& sx,
                 std::vector<double>& sy) {
    sx.clear();
    sy.clear();
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            sx.push_back(x[i]);
            sy.push_back(y[i - 1]);
        }
        sx.push_back(x[i]);
        sy.push_back(y[i]);
    }
}

void Plotter::save(const Figure& figure, const std::string& file_name) const {
    if (figure.panels.empty()) throw core::ValueError("figure sans panneau");
    const int width_px = figure_pixels(figure.width_in);
    const int height_px = figure_pixels(figure.height_in);
    const Palette palette(figure);
    const std::filesystem::path path = std::filesystem::path(directory_) / file_name;
    {
        // PLplot would retry an unwritable file and then end the process: find out first.
        std::ofstream probe(path, std::ios::binary | std::ios::trunc);
        if (!probe) throw core::ServerError(fmt::format("fichier de figure impossible à écrire : {}", path.string()));
    }
    Range x_range;
    for (const Panel& panel : figure.panels) {
        for (const StackedArea& area : panel.areas) {
            for (const double v : area.x) x_range.add(v);
        }
        for (const Curve& curve : panel.curves) {
            for (const double v : curve.x) x_range.add(v);
        }
    }
    if (x_range.empty()) x_range = {0.0, 1.0};
    if (x_range.hi <= x_range.lo) x_range = {x_range.lo - 0.5, x_range.hi + 0.5};

    const Drawing drawing;
    plsdev(std::string(PNG_DEVICE).c_str());
    plsfnam(path.c_str());
    plspage(FIGURE_DPI, FIGURE_DPI, width_px, height_px, 0, 0);
    plscolbg(255, 255, 255);
    plinit();
    palette.install();
    pladv(0);
    plschr(3.3, 1.0);

    // The tight layout: margins in character heights on the page, the panels sharing what is left.
    PLFLT char_mm = 0.0;
    PLFLT scaled_mm = 0.0;
    plgchr(&char_mm, &scaled_mm);
    const PLFLT page_w_mm = figure.width_in * 25.4;
    const PLFLT page_h_mm = figure.height_in * 25.4;
    const PLFLT left = 7.5 * scaled_mm / page_w_mm;
    const PLFLT right = 1.0 - 1.5 * scaled_mm / page_w_mm;
    const PLFLT bottom = (figure.x_label.empty() ? 3.0 : 4.5) * scaled_mm / page_h_mm;
    PLFLT top_room = 1.5;
    const Legend& first = figure.panels.front().legend;
    if (first.shown && first.above) {
        std::size_t entries = 0;
        for (const StackedArea& area : figure.panels.front().areas) entries += area.labels.size();
        for (const Curve& curve : figure.panels.front().curves) entries += curve.label.empty() ? 0 : 1;
        const std::size_t columns = static_cast<std::size_t>(std::max(1, first.columns));
        top_room += 2.0 * first.font_size / 10.0 * static_cast<double>((entries + columns - 1) / columns) + 0.5;
    }
    const PLFLT top = 1.0 - top_room * scaled_mm / page_h_mm;
    const PLFLT gap = 1.0 * scaled_mm / page_h_mm;
    const std::size_t n = figure.panels.size();
    const PLFLT height = (top - bottom - gap * static_cast<double>(n - 1)) / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const PLFLT upper = top - static_cast<double>(k) * (height + gap);
        plvpor(left, right, upper - height, upper);
        draw_panel(figure.panels[k], palette, x_range, k + 1 == n, figure.x_label);
    }
}

std::optional<Plotter> plt(const std::string& plots) {
    if (plots.empty()) return std::nullopt;
    require_png_driver();
    std::error_code ec;
    std::filesystem::create_directories(plots, ec);
    if (ec || !std::filesystem::is_directory(plots)) {
        throw core::ServerError(fmt::format("dossier des figures impossible à créer : {}", plots));
    }
    return Plotter(plots);
}

}  // namespace tarvolt::der::demo
