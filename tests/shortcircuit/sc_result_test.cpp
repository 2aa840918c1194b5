#include "shortcircuit/sc_result.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;

// Built from pairs in element order, as a sequence solve gives them: unsorted, a port Id repeated (a port
// written again keeps the later potential).
TEST(PortPotentials, LooksUpEveryIdAndKeepsTheLastOfARepeatedOne) {
    const PortPotentials ports({{7, Complex(1, 0)}, {3, Complex(2, 0)}, {9, Complex(3, 0)}, {3, Complex(4, 0)},
                                {-1, Complex(5, 0)}, {7, Complex(6, 0)}});
    EXPECT_EQ(ports.size(), 4u);
    for (const auto& [id, V] : {std::pair{-1, Complex(5, 0)}, {3, Complex(4, 0)}, {7, Complex(6, 0)},
                                {9, Complex(3, 0)}}) {
        SCOPED_TRACE(id);
        ASSERT_NE(ports.find(id), ports.end());
        EXPECT_EQ(ports.find(id)->second, V);
        EXPECT_EQ(ports.at(id), V);
    }
    for (const std::int64_t missing : {-2, 0, 4, 8, 10}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(ports.find(missing), ports.end());
        EXPECT_THROW((void)ports.at(missing), std::out_of_range);
    }
}

// Pairs already in Id order take no sort: a repeated Id, adjacent, still keeps its later potential, and the
// result is that of the same pairs in another order.
TEST(PortPotentials, PairsInOrderGiveTheSameAsShuffled) {
    const PortPotentials inOrder({{-2, Complex(1, 0)}, {1, Complex(2, 0)}, {4, Complex(3, 0)}, {4, Complex(4, 0)},
                                  {6, Complex(5, 0)}});
    const std::vector<PortPotentials::value_type> expected{
        {-2, Complex(1, 0)}, {1, Complex(2, 0)}, {4, Complex(4, 0)}, {6, Complex(5, 0)}};
    EXPECT_EQ(std::vector<PortPotentials::value_type>(inOrder.begin(), inOrder.end()), expected);
    EXPECT_EQ(inOrder, PortPotentials({{6, Complex(5, 0)}, {4, Complex(3, 0)}, {-2, Complex(1, 0)},
                                       {4, Complex(4, 0)}, {1, Complex(2, 0)}}));
}

// Pairs in ascending runs, as elements numbered kind by kind give them, from one run to many (every pair its own
// run), with Ids repeated within and across runs: the result is that of a stable sort keeping the last pair
// of each Id, and so is the layout of their potentials by the order of their Ids.
TEST(PortPotentials, RunsOfIdsGiveTheResultOfAStableSort) {
    std::mt19937 random(11);
    for (const int runs : {1, 2, 3, 4, 7, 200}) {
        SCOPED_TRACE(runs);
        std::vector<PortPotentials::value_type> pairs;
        for (int r = 0; r < runs; ++r) {
            std::int64_t id = std::uniform_int_distribution<std::int64_t>(-50, 50)(random);
            const int length = runs == 200 ? 1 : std::uniform_int_distribution<int>(1, 40)(random);
            for (int k = 0; k < length; ++k) {
                pairs.emplace_back(id, Complex(r, k));
                id += std::uniform_int_distribution<std::int64_t>(0, 3)(random);
            }
        }
        std::vector<PortPotentials::value_type> expected = pairs;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<PortPotentials::value_type> lastOfEach;
        for (const auto& pair : expected) {
            if (!lastOfEach.empty() && lastOfEach.back().first == pair.first) {
                lastOfEach.back() = pair;
            } else {
                lastOfEach.push_back(pair);
            }
        }
        const PortPotentials ports(pairs);
        EXPECT_EQ(std::vector<PortPotentials::value_type>(ports.begin(), ports.end()), lastOfEach);
        // Laid out by the order read off their Ids, the potentials give the same.
        std::vector<std::int64_t> ids;
        std::vector<Complex> potentials;
        for (const auto& [id, potential] : pairs) {
            ids.push_back(id);
            potentials.push_back(potential);
        }
        EXPECT_EQ(PortOrder(ids).arrange(potentials), ports);
    }
}

TEST(PortPotentials, SubscriptEntersInOrder) {
    PortPotentials ports;
    EXPECT_TRUE(ports.empty());
    ports[5] = Complex(1, 1);
    ports[2] = Complex(2, 2);
    ports[5] += Complex(1, 0);
    EXPECT_EQ(ports[8], Complex{});  // entered as 0
    const std::vector<PortPotentials::value_type> expected{{2, Complex(2, 2)}, {5, Complex(2, 1)}, {8, Complex{}}};
    EXPECT_EQ(std::vector<PortPotentials::value_type>(ports.begin(), ports.end()), expected);
    EXPECT_EQ(ports, PortPotentials({{8, Complex{}}, {5, Complex(2, 1)}, {2, Complex(2, 2)}}));
}

}  // namespace
}  // namespace tarvolt::shortcircuit
