#pragma once
// The synthetic load-flow request of the benchmarks, shared by the benchmark program and the tool that writes
// it to a file for whole one-shot runs.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tarvolt::bench {

// A radial network as a load-flow request: a slack bus, then PQ buses each fed through an impedance from a
// bus drawn among the earlier ones, so the tree stays shallow and the load flow converges. The first ports
// of the bus elements form the neutral junction (port 2). Element d has the ports 2d and 2d+1; values are
// drawn from a fixed seed so every run reads the same text.
// Stops at the first of the two sizes: a byte count or a number of PQ buses.
inline std::string syntheticFeederRequest(std::size_t targetBytes, std::uint32_t seed,
                                          std::size_t targetBuses = std::numeric_limits<std::size_t>::max()) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> load(0.001, 0.05);  // MW
    std::uniform_real_distribution<double> reactance(0.01, 0.1);  // ohm
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<grid-voltage>20000.0</grid-voltage>\n"
        "<solve>loadFlow</solve>\n<method>newtonRaphson</method>\n<neutral-port-Id>2</neutral-port-Id>\n"
        "<dipoles>\n";
    text.reserve(targetBytes + 4096);
    const auto port = [](std::int64_t id, std::int64_t owner, const std::string& connected) {
        return fmt::format(
            "<port><Id>{}</Id><ownerId>{}</ownerId><sign>0</sign><IdConnectedPorts>[{}]"
            "</IdConnectedPorts></port>",
            id, owner, connected);
    };
    // Element 1 is the slack bus between the neutral (port 2) and bus 1 (port 3).
    text += fmt::format(
        "<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>20.0</V><phase>0.0</phase>"
        "<IdPorts>[2, 3]</IdPorts>{}{}</dipole>\n",
        port(2, 1, ""), port(3, 1, ""));
    std::vector<std::int64_t> busPorts{3};
    std::int64_t id = 2;
    while (text.size() < targetBytes && busPorts.size() <= targetBuses) {
        // The impedance from an earlier bus to a new bus, then the load of that bus to the neutral.
        const std::int64_t parentPort =
            busPorts[std::uniform_int_distribution<std::size_t>(0, busPorts.size() - 1)(random)];
        const std::int64_t z = id++;
        const std::int64_t b = id++;
        text += fmt::format(
            "<dipole><type>Impedance</type><Id>{0}</Id><name>Z{0}</name><R_X>[{1}, {2}]</R_X>"
            "<IdPorts>[{3}, {4}]</IdPorts>{5}{6}</dipole>\n",
            z, reactance(random) / 3, reactance(random), 2 * z, 2 * z + 1,
            port(2 * z, z, std::to_string(parentPort)), port(2 * z + 1, z, ""));
        text += fmt::format(
            "<dipole><type>PQbus</type><Id>{0}</Id><name>B{0}</name><Pload>{1}</Pload>"
            "<Qload>{2}</Qload><IdPorts>[{3}, {4}]</IdPorts>{5}{6}</dipole>\n",
            b, load(random), load(random) / 4, 2 * b, 2 * b + 1, port(2 * b, b, "2"),
            port(2 * b + 1, b, std::to_string(2 * z + 1)));
        busPorts.push_back(2 * b + 1);
    }
    text += "</dipoles>\n";
    return text;
}

}  // namespace tarvolt::bench
