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

void numberTextAppend(benchmark::State& state) {
    const std::vector<double> values = numbers(state.range(0) != 0);
    std::string out;
    out.reserve(values.size() * 25);
    for (auto _ : state) {
        out.clear();
        for (const double value : values) tarvolt::core::appendNumberText(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(numberTextAppend)->ArgName("anyBits")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
