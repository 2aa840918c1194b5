#include "der/economics/dispatch_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"

namespace tarvolt::der::economics {
namespace {

// The first `count` code points of UTF-8 text, and how many it has: device names with accents are cut and padded
// like any other.
std::pair<std::string_view, std::size_t> firstCodePoints(std::string_view text, std::size_t count) {
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            if (points == count) return {text.substr(0, i), points};
            ++points;
        }
    }
    return {text, points};
}

void appendCell(std::string& out, double value) {
    // fmt writes "-nan" for a NaN with its sign bit set; the table shows every NaN alike.
    if (std::isnan(value)) {
        out += "      nan";
    } else {
        fmt::format_to(std::back_inserter(out), "{:>9.1f}", value);
    }
}

}  // namespace

void throwMissingKey(std::string_view key) { throw core::KeyError(fmt::format("'{}'", key)); }

std::string DispatchResult::table() const {
    if (series.empty()) throw core::ServerError("tableau des séries : aucune série");
    const std::size_t steps = series.begin()->second.size();
    for (const auto& [name, values] : series) {
        if (values.size() < steps) {
            throw core::ServerError(fmt::format("tableau des séries : la série {} n'a que {} valeurs pour {} pas", name,
                                                values.size(), steps));
        }
    }
    std::string out = "t  ";
    bool first = true;
    for (const auto& entry : series) {
        if (!first) out += ' ';
        first = false;
        const auto [cut, points] = firstCodePoints(entry.first, 9);
        out.append(9 - points, ' ');
        out += cut;
    }
    for (std::size_t t = 0; t < steps; ++t) {
        fmt::format_to(std::back_inserter(out), "\n{:<3}", t);
        bool firstValue = true;
        for (const auto& entry : series) {
            if (!firstValue) out += ' ';
            firstValue = false;
            appendCell(out, entry.second[t]);
        }
    }
    return out;
}

double renewable_share_pct(double served, double non_renewable, double renewable) {
    if (served == 0.0 || renewable == 0.0) return 0.0;
    return std::max(0.0, 100.0 * (1.0 - non_renewable / served));
}

}  // namespace tarvolt::der::economics
