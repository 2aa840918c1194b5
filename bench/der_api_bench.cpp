// The JSON study entry: a year of hourly time series on a 100-bus chain, split into reading the study text,
// running it and writing the result; and the result writer alone on a million reals.

#include <cmath>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"

namespace {

// A radial chain of `buses` buses at 0.4 kV, 0.002 + j0.001 ohm between neighbours, 1 kW + 0.3 kvar at each
// bus past the source; a load profile of `steps` hourly factors between 0.3 and 1.
std::string qsts_study(int buses, int steps) {
    std::string s = R"({"study": "qsts", "feeder": {"source": "B0", "buses": [)";
    for (int i = 0; i < buses; ++i) s += fmt::format("{}{{\"name\": \"B{}\", \"kv\": 0.4}}", i ? ", " : "", i);
    s += R"(], "lines": [)";
    for (int i = 1; i < buses; ++i) {
        s += fmt::format("{}{{\"from\": \"B{}\", \"to\": \"B{}\", \"r\": 0.002, \"x\": 0.001}}", i > 1 ? ", " : "",
                         i - 1, i);
    }
    s += R"(], "loads": [)";
    for (int i = 1; i < buses; ++i) {
        s += fmt::format("{}{{\"bus\": \"B{}\", \"p_kw\": 1.0, \"q_kvar\": 0.3}}", i > 1 ? ", " : "", i);
    }
    s += R"(]}, "load_profile": [)";
    for (int k = 0; k < steps; ++k) {
        s += fmt::format("{}{}", k ? ", " : "", 0.65 + 0.35 * std::sin(2.0 * 3.141592653589793 * (k % 24) / 24.0));
    }
    s += "]}";
    return s;
}

const std::string& year_study() {
    static const std::string text = qsts_study(100, 8760);
    return text;
}

void qstsYearParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::read_json(year_study()));
}
BENCHMARK(qstsYearParse)->Unit(benchmark::kMillisecond);

void qstsYearRun(benchmark::State& state) {
    const nlohmann::ordered_json study = tarvolt::der::read_json(year_study());
    const nlohmann::ordered_json probe = tarvolt::der::api::run(study);
    if (probe["status"] != "ok") state.SkipWithError(probe["message"].get<std::string>().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::api::run(study));
}
BENCHMARK(qstsYearRun)->Unit(benchmark::kMillisecond)->Iterations(2);

void qstsYearWrite(benchmark::State& state) {
    const nlohmann::ordered_json result = tarvolt::der::api::run(tarvolt::der::read_json(year_study()));
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::json_text(result));
}
BENCHMARK(qstsYearWrite)->Unit(benchmark::kMillisecond);

void resultWriterMillionReals(benchmark::State& state) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (int i = 0; i < 1000000; ++i) values.push_back(1.0 + i * 1e-3 / 7.0);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::json_text(values));
}
BENCHMARK(resultWriterMillionReals)->Unit(benchmark::kMillisecond);

}  // namespace
