#include "protocol/solve.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bridge/dispatch.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "loadflow/load_flow.hpp"
#include "network/bus_tables.hpp"
#include "network/network.hpp"
#include "network/nodal_solution.hpp"
#include "network/topology.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/regulated_load_flow.hpp"
#include "protocol/request.hpp"
#include "protocol/short_circuit_run.hpp"

namespace tarvolt::protocol {
namespace {

using loadflow::LoadFlowSolver;
using network::Network;

// One whole line per call, so that lines of calculations running in several threads do not interleave.
void logLine(std::ostream& stream, std::string_view prefix, std::string_view message) {
    stream << fmt::format("{} {}\n", prefix, message) << std::flush;
}

// Returns the error text of a refused load flow, empty when it ran (its outcome is on the network).
std::string loadFlow(Network& net, std::string_view method, double precision) {
    // An empty or unknown method name, or one in another letter case, takes Newton-Raphson without a word.
    const LoadFlowSolver solver = loadflow::loadFlowSolver(method);
    // The refusal reads the numbering only. The matrices are left to the flat start when their assembly can
    // neither throw nor warn; otherwise they are built here, so that their errors come before the refusal.
    const bool silent = network::assemblyIsSilent(net);
    if (silent) {
        net.numberNetwork();
    } else {
        net.buildAdmittanceMatrices();
    }
    std::string refusal = network::checkLoadFlowNetwork(net);
    if (!refusal.empty()) return refusal;
    network::checkVoltageSetPoints(net);
    if (!regulatesAnything(net) && !net.mutualResolver()) {
        // The chain would be the solver alone, and nothing changes the network before its flat start: that
        // keeps what was built here. A coupled network is assembled again, since its assembly warns each time.
        const network::FlatStartBuild kept = silent ? network::FlatStartBuild::matrices : network::FlatStartBuild::none;
        (void)loadflow::loadFlowWithFlatStart(net, solver, precision, kept);
    } else {
        (void)regulatedLoadFlow(net, solver, precision);
    }
    annotateDfig(net);
    return {};
}

bool isFinite(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Whether the element's own values hold a NaN, or an infinity where none means an open or shorted element
// (an infinite resistance, inductance or series reactance is an open element, an infinite capacitance a
// short). After a load flow a bus's voltage, angle and powers are its results, not its data.
bool dataNotFinite(const network::Dipole& dipole, bool busResults) {
    const auto notFinite = [](std::initializer_list<double> values) {
        return std::any_of(values.begin(), values.end(), [](double x) { return !std::isfinite(x); });
    };
    const auto nan = [](std::initializer_list<double> values) {
        return std::any_of(values.begin(), values.end(), [](double x) { return std::isnan(x); });
    };
    if (nan({dipole.R(), dipole.L(), dipole.C(), dipole.Xs()}) || notFinite({dipole.E(), dipole.J(), dipole.f()})) {
        return true;
    }
    return !(busResults && dipole.isBus()) && notFinite({dipole.phase(), dipole.V(), dipole.Pgen(), dipole.Qgen(),
                                                         dipole.Pload(), dipole.Qload()});
}

// A NaN or infinite request value (an e.m.f. of inf, a resistance of nan) can travel through a calculation
// that has no matrix to refuse it, such as a single loop, and the answer would print it as 0.0: a result
// that looks sound. Such a calculation is reported as failed instead. Every element of a loop carries the
// value at fault, so the message names the first element whose own data are not finite, and the first
// element whose results are not only when no data are to blame (a header value).
void refuseNonFiniteResults(Network& net) {
    if (!net.errorMessage().empty()) return;
    const bool busResults = isLoadFlowResultType(net.problemType());
    const std::span<const network::Dipole> elements = net.networkComponents();
    const auto carrier = std::find_if(elements.begin(), elements.end(), [busResults](const network::Dipole& dipole) {
        bool finite = isFinite(dipole.I()) && isFinite(dipole.U());
        if (dipole.isBus() && busResults) {
            finite = finite && std::isfinite(dipole.V()) && std::isfinite(dipole.phase()) &&
                     std::isfinite(dipole.Pgen()) && std::isfinite(dipole.Qgen());
        }
        return !finite;
    });
    if (carrier == elements.end()) return;
    const auto atFault = std::find_if(elements.begin(), elements.end(), [busResults](const network::Dipole& dipole) {
        return dataNotFinite(dipole, busResults);
    });
    // The reader refuses data that are not finite, so finite data that overflow are the usual cause here.
    if (atFault == elements.end()) {
        net.setErrorMessage(fmt::format("résultat non fini pour le dipole {} : dépassement de capacité du calcul "
                                        "avec ces données finies",
                                        carrier->label()));
        return;
    }
    net.setErrorMessage(
        fmt::format("résultat non fini pour le dipole {} : valeur NaN ou infinie dans les données", atFault->label()));
}

// The grid voltage header in V: a non-zero number becomes the voltage base in kV, and 0 leaves the default
// base. Every road reads this base: a negative or infinite voltage would give every per-unit value the wrong
// sign or none, and a text no base at all.
void applyGridVoltage(Network& net, const core::Value& gridVoltage) {
    switch (gridVoltage.kind()) {
    case core::Value::Kind::None:
        return;
    case core::Value::Kind::Boolean:
    case core::Value::Kind::Integer:
    case core::Value::Kind::Real:
        if (const auto fault = core::domainFault(gridVoltage.asReal(), core::Domain::NonNegative)) {
            throw core::ValueError(fmt::format("<grid-voltage> : {}", *fault));
        }
        if (gridVoltage.asReal() != 0.0) net.setUbase(gridVoltage.asReal() / 1000.0);
        return;
    case core::Value::Kind::List:
        if (gridVoltage.asList().empty()) return;
        break;
    case core::Value::Kind::Complex:
    case core::Value::Kind::Text:
        break;
    }
    throw core::ValueError(
        fmt::format("<grid-voltage> : {}", core::notNumberFault(gridVoltage).value_or("nombre attendu")));
}

std::string run(Network& net, XmlTree tree, double precision) {
    const std::string problemType = core::valueText(headerValue(tree, "solve", core::Value("linearSystem")));
    const std::string method = core::valueText(headerValue(tree, "method", core::Value("")));
    net.setProblemType(problemType);
    if (bridge::is_json_solve(problemType)) return build_response(net, {}, bridge::solve_study(tree, problemType));

    const std::string frequencyRefusal = buildNetwork(net, tree);
    if (!frequencyRefusal.empty()) return build_response(net, frequencyRefusal);

    // The studies read their settings from the tree once the network is built; a linear system and a load flow
    // read nothing more of it, and the tree, several times the request's size, goes before they run.
    if (problemType == "linearSystem") {
        tree = XmlTree();
        (void)network::potentials(net);
    } else if (problemType == "loadFlow") {
        tree = XmlTree();
        const std::string refusal = loadFlow(net, method, precision);
        if (!refusal.empty()) return build_response(net, refusal);
    } else if (problemType == "shortCircuit") {
        return runShortCircuit(net, std::move(tree));
    } else if (bridge::is_solve(problemType)) {
        const std::string sections = bridge::dispatch_solve(net, tree, problemType);
        refuseNonFiniteResults(net);
        return build_response(net, {}, sections);
    } else {
        return build_response(net, bridge::not_implemented(problemType));
    }
    // The answer reads the elements alone: the branch list, derived from them, goes before it is written.
    net.setBranches({});
    refuseNonFiniteResults(net);
    return build_response(net);
}

// The last resort when even the error answer cannot be written (memory exhausted): the short form.
std::string shortAnswer(std::string_view message) {
    return fmt::format("<status>error</status>\n<message>{}</message>\nend\n", xmlEscape(message));
}

std::string errorAnswer(const Network& net, const std::string& message) {
    try {
        return build_response(net, message);
    } catch (const std::exception&) {
        return shortAnswer(message);
    }
}

}  // namespace

std::string buildNetwork(Network& net, const XmlTree& tree) {
    net.setNetworkNeutralPortId(extractNetworkNeutralPortId(tree));
    applyGridVoltage(net, headerValue(tree, "grid-voltage"));
    create_network(net, tree, "dipole", "port");
    normalizeDevices(net);
    return setNetworkFrequency(net, net.problemType(), headerValue(tree, "grid-frequency"));
}

SolveResult::SolveResult() = default;
SolveResult::SolveResult(SolveResult&&) noexcept = default;
SolveResult& SolveResult::operator=(SolveResult&&) noexcept = default;
SolveResult::~SolveResult() = default;

namespace {

// The request entry on a text that `read` turns into its tree, inside the catch sites of the calculation.
template <class Read>
SolveResult solveRead(Read read, double precision) {
    SolveResult result;
    try {
        result.network = std::make_unique<Network>();
    } catch (const std::exception& e) {
        result.answer = shortAnswer(fmt::format("erreur serveur : {}", e.what()));
        return result;
    }
    Network& net = *result.network;
    try {
        result.answer = run(net, read(), precision);
    } catch (const core::BridgeError& e) {
        logLine(std::cout, "calcul impossible :", e.what());
        result.answer = errorAnswer(net, e.what());
    } catch (const core::ValueError& e) {
        logLine(std::cout, "requête invalide :", e.what());
        result.answer = errorAnswer(net, fmt::format("requête invalide : {}", e.what()));
    } catch (const std::exception& e) {
        logLine(std::cerr, "erreur serveur :", e.what());
        result.answer = errorAnswer(net, fmt::format("erreur serveur : {}", e.what()));
    } catch (...) {
        logLine(std::cerr, "erreur serveur :", "exception inconnue");
        result.answer = errorAnswer(net, "erreur serveur : exception inconnue");
    }
    result.problemType = net.problemType();
    if (net.converged().has_value()) {
        result.converged = net.converged();
        result.iterations = net.iterations();
    }
    return result;
}

}  // namespace

SolveResult solve(std::string_view text, double precision) {
    return solveRead([text] { return parse(text); }, precision);
}

SolveResult solve(core::LargeText text, double precision) {
    return solveRead(
        [&text] {
            XmlTree tree = parse(text.view());
            text = core::LargeText();
            return tree;
        },
        precision);
}

std::vector<BusRow> extractNetworkBusData(const Network& net) {
    std::vector<BusRow> rows;
    for (const network::Dipole& dipole : net.networkComponents()) {
        if (!dipole.isBus()) continue;
        rows.push_back(BusRow{.id = dipole.Id(),
                              .type = dipole.type().value_or(""),
                              .V = dipole.V(),
                              .phase = dipole.phase(),
                              .Pgen = dipole.Pgen(),
                              .Qgen = dipole.Qgen(),
                              .Pload = dipole.Pload(),
                              .Qload = dipole.Qload()});
    }
    return rows;
}

}  // namespace tarvolt::protocol
