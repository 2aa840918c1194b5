// The sizing demonstration needs a model that this build does not hold yet; it says so under its heading
// instead of stopping the other demonstrations.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "der/demo/command.hpp"

namespace tarvolt::der::demo {

void demo_sizing(std::ostream& out, const std::string&) {
    fmt::print(out, "== Dimensionnement optimal (MILP, 12 jours types + journée défavorable) ==\n");
    fmt::print(out, "  dimensionnement non disponible dans cette version\n");
}

}  // namespace tarvolt::der::demo
