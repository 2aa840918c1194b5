#pragma once
// The figures of the demonstrations. A figure is described as plain data (a column of panels sharing the
// horizontal axis, with curves, stacked areas, reference lines and legends) and drawn into a PNG file by the
// plotting library, which nothing outside this module sees. The library's PNG driver is loaded at run time:
// when figures are asked for and it cannot be loaded, the failure comes before any directory is made.

#include <optional>
#include <string>
#include <vector>

namespace tarvolt::der::demo {

inline constexpr double FIGURE_DPI = 110.0;
inline constexpr double MAX_FIGURE_INCHES = 100.0;

enum class LineStyle { solid, dashed, dotted };

// A series against another; non-finite points break the line. Steps hold each value up to the next x.
// An empty colour takes the next one of the panel's cycle.
struct Curve {
    std::vector<double> x;
    std::vector<double> y;
    std::string label{};  // empty: not in the legend
    std::string colour{};  // "#rrggbb"
    double width = 1.5;    // points
    LineStyle style = LineStyle::solid;
    bool steps = false;
};

// Layers stacked on one another from zero, each filled between the previous top and its own.
struct StackedArea {
    std::vector<double> x;
    std::vector<std::vector<double>> layers;
    std::vector<std::string> labels{};   // one per layer, or none
    std::vector<std::string> colours{};  // one per layer, or none for the cycle
    bool steps = false;
};

// A horizontal line across the whole panel.
struct ReferenceLine {
    double y = 0.0;
    std::string colour = "#000000";
    LineStyle style = LineStyle::solid;
    double width = 1.0;
};

struct Legend {
    bool shown = false;
    double font_size = 10.0;  // points
    int columns = 1;
    bool above = false;  // just above the panel, from its left edge; else inside its upper right corner
};

struct Panel {
    std::vector<StackedArea> areas{};
    std::vector<Curve> curves{};
    std::vector<ReferenceLine> lines{};
    std::string y_label{};
    Legend legend{};
};

struct Figure {
    double width_in = 8.0;
    double height_in = 6.0;
    std::vector<Panel> panels;  // from top to bottom
    std::string x_label{};      // under the bottom panel
};

// The figure's size in pixels at FIGURE_DPI; ValueError outside (0, MAX_FIGURE_INCHES].
[[nodiscard]] int figure_pixels(double inches);

// The points of a step drawing: each value held from its x to the next one.
void step_points(const std::vector<double>& x, const std::vector<double>& y, std::vector<double>& sx,
                 std::vector<double>& sy);

// The plotting facility, ready to draw into its directory.
class Plotter {
public:
    // Draws the figure into `file_name` in the directory, replacing a file of that name.
    void save(const Figure& figure, const std::string& file_name) const;
    [[nodiscard]] const std::string& directory() const { return directory_; }

private:
    friend std::optional<Plotter> plt(const std::string& plots);
    explicit Plotter(std::string directory) : directory_(std::move(directory)) {}
    std::string directory_;
};

// Nothing when `plots` is empty (no figures asked). Otherwise the PNG driver is loaded, then the directory
// is created with its parents; a driver that cannot be loaded is a ServerError and no directory is made.
[[nodiscard]] std::optional<Plotter> plt(const std::string& plots);

}  // namespace tarvolt::der::demo
