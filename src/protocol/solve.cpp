#include "protocol/solve.hpp"

// Placeholder until the request reader lands: answers every request with an error.
namespace tarvolt::network {
class Network {};
}

namespace tarvolt::protocol {

SolveResult::SolveResult() = default;
SolveResult::SolveResult(SolveResult&&) noexcept = default;
SolveResult& SolveResult::operator=(SolveResult&&) noexcept = default;
SolveResult::~SolveResult() = default;

SolveResult solve(std::string_view, double) {
    SolveResult result;
    result.answer = "<status>error</status>\n<message>erreur serveur : calcul non disponible</message>\nend";
    return result;
}

std::vector<BusRow> extractNetworkBusData(const network::Network&) { return {}; }

}  // namespace tarvolt::protocol
