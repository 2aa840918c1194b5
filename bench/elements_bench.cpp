// Element model: joining ports by identifier, and the per-branch quantities that every matrix build reads.

#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "network/branch.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace {

using tarvolt::core::Value;
using tarvolt::network::addImpedance;
using tarvolt::network::addPQbus;
using tarvolt::network::addResistor;
using tarvolt::network::Branch;
using tarvolt::network::Dipole;
using tarvolt::network::DipoleIndex;
using tarvolt::network::Network;
using tarvolt::network::PortIndex;

// N bus elements between their own bus port and the common neutral (identifier 0): the neutral junction
// joins N + 1 ports, the shape that all-pairs connection lists would make quadratic.
std::unique_ptr<Network> starOfBuses(std::int64_t count) {
    auto net = std::make_unique<Network>();
    const DipoleIndex neutral = addResistor(*net, 1.0);
    net->dipole(neutral).portIn().setId(0);
    net->dipole(neutral).portOut().setId(-1);
    for (std::int64_t k = 0; k < count; ++k) {
        Dipole& bus = net->dipole(addPQbus(*net, 1.0, 0.5));
        bus.portIn().setId(k + 1);
        bus.portOut().setId(-(k + 2));
        bus.portOut().setIdConnectedPorts(Value::List{Value(0)});
    }
    return net;
}

void resolveNeutralConnections(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::unique_ptr<Network> net = starOfBuses(state.range(0));
        state.ResumeTiming();
        net->updateConnectedPorts();
        benchmark::DoNotOptimize(net->connections().connectedCount(PortIndex{0}));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(resolveNeutralConnections)->RangeMultiplier(4)->Range(1024, 65536)->Complexity();

// A transformer branch of three elements (impedance, ratio element, impedance), stamped as a matrix build
// stamps it: the ratio chain is walked anew at every read.
void stampTransformerBranch(benchmark::State& state) {
    Network net;
    const DipoleIndex line = addImpedance(net, Value::List{Value(0.1), Value(0.4)});
    const DipoleIndex transformer = addImpedance(net, Value::List{Value(0.5), Value(4.0)});
    net.dipole(transformer).extra().set("tapRatio", 1.05);
    net.dipole(transformer).extra().set("phaseShift", 30.0);
    const DipoleIndex cable = addImpedance(net, Value::List{Value(0.2), Value(0.1)});
    Branch branch(net, {line, transformer, cable});
    branch.setPortOut(net.dipole(cable).portOutIndex());
    for (auto _ : state) benchmark::DoNotOptimize(branch.stamp());
}
BENCHMARK(stampTransformerBranch);

}  // namespace
