// The shortest round-trip text of reals, which every number of an answer goes through.

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/number_text.hpp"

namespace {

// Values as an answer holds them (currents, angles, powers: 15 to 17 significant digits), or any bit pattern.
std::vector<double> numbers(bool anyBits) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> answerLike(-500.0, 500.0);
    std::vector<double> values(100000);
    for (double& value : values) {
        value = anyBits ? std::bit_cast<double>(random()) : answerLike(random);
    }
    return values;
}

// Values as requests give them and answers echo them (loads, set points: a few significant digits, many
// whole), whose digits end in zeros that the writer drops.
std::vector<double> shortDecimals() {
    std::mt19937_64 random(13);
    std::uniform_int_distribution<int> mantissa(-99999, 99999);
    std::uniform_int_distribution<int> scale(0, 4);
    constexpr double POWERS[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    std::vector<double> values(100000);
    for (double& value : values) value = mantissa(random) / POWERS[scale(random)];
    return values;
}

void appendAll(benchmark::State& state, const std::vector<double>& values) {
    std::string out;
    out.reserve(values.size() * 25);
    for (auto _ : state) {
        out.clear();
        for (const double value : values) tarvolt::core::appendNumberText(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void numberTextAppend(benchmark::State& state) { appendAll(state, numbers(state.range(0) != 0)); }
BENCHMARK(numberTextAppend)->ArgName("anyBits")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void numberTextShortDecimals(benchmark::State& state) { appendAll(state, shortDecimals()); }
BENCHMARK(numberTextShortDecimals)->Unit(benchmark::kMillisecond);

}  // namespace
