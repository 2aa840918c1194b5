/*
 * Takes a problem name to the study that answers it. The device warnings are put on the network
 * first, so they are there even when the study then fails. dispatch_solve wraps the raw routing
 * and only changes the type of some failures. The JSON studies work from the request tree alone:
 * their text is measured for depth, parsed, run by the DER side, and its status checked before the
 * result is written.
 */
#include "bridge/dispatch.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/ami/study.hpp"
#include "bridge/economics/studies.hpp"
#include "bridge/dynamics/study.hpp"
#include "bridge/smartgrid/flisr_study.hpp"
#include "bridge/smartgrid/ivvc_study.hpp"
#include "bridge/microgrid/study.hpp"
#include "bridge/static_studies.hpp"
#include "bridge/values.hpp"
#include "bridge/smartgrid/vpp_study.hpp"
#include "core/number_text.hpp"
#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/switched_bank.hpp"
#include "regulation/var_compensator.hpp"

namespace tarvolt::bridge {
namespace {

// The compensator warning depends on the calculation: opf, dispatch and vpp say the devices are
// ignored, dynamics and microgridTest say nothing, and the other names say they are replaced by a
// Q(V) law. A network without such devices gets no warning about them.
void add_device_warnings(network::Network& net, std::string_view name) {
    std::vector<std::string> compensators;
    for (const network::Dipole& d : net.networkComponents()) {
        if (!regulation::compensation::var_kind(d)) continue;
        const core::Value& n = d.name();
        const bool unnamed = n.isNone() || (n.isText() && n.asText().empty());
        // The same fallback name as der_of gives a compensator, so the warning and the results
        // speak of one device under one name.
        compensators.push_back(unnamed ? fmt::format("SVC{}", d.Id()) : name_text(n));
    }
    if (!compensators.empty()) {
        if (name == "opf" || name == "dispatch" || name == "vpp") {
            net.addWarning(fmt::format("STATCOM / SVC non modélisés dans ce calcul (ignorés) : {}", joined(compensators)));
        } else if (name != "dynamics" && name != "microgridTest") {
            net.addWarning(fmt::format("STATCOM / SVC représentés par une loi Q(V) (pente autour de Vref, réactif "
                                       "borné à Qmax quelle que soit la tension) : {}",
                                       joined(compensators)));
        }
    }
    // Placed after the compensator warning, which ivvc still gets. The bank warning below sends
    // the user to the Volt/VAR control, so it would make no sense in that calculation itself.
    if (name == "ivvc") return;
    std::vector<std::string> banks;
    for (const auto& bank : regulation::compensation::collect(net)) {
        // Only banks under automatic control are named, as the warning is about regulation that is
        // not applied.
        if (bank.automatic) banks.push_back(bank.name(net));
    }
    if (!banks.empty()) {
        net.addWarning(fmt::format("régulation automatique des gradins non appliquée dans ce calcul (gradins de "
                                   "l'état initial) : {} ; voir le load flow ou le contrôle Volt/VAR",
                                   joined(banks)));
    }
}

// The depth of the deepest array or object, strings skipped; a study beyond the limit would exhaust the
// call stack of the reader and the writer.
int json_depth(std::string_view text) {
    // A flat scan with a counter, without recursion, so it can measure a text that would be too
    // deep to parse. Brackets are not matched by kind; malformed text is left to the reader.
    // {"a":[1,"]["]} gives 2, since the brackets inside the string do not count.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that an escaped quote does not end the string
                // and expose its brackets to the count.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Stops at the first level over the limit, so the result is at most MAX_JSON_DEPTH +
            // 1, which is enough for the caller's comparison.
            if (deepest > MAX_JSON_DEPTH) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

bool is_solve(std::string_view name) {
    for (const std::string_view s : SOLVES) {
        if (s == name) return true;
    }
    return false;
}

bool is_json_solve(std::string_view name) {
    for (const std::string_view s : JSON_SOLVES) {
        if (s == name) return true;
    }
    return false;
}

std::string dispatch_solve_raw(network::Network& net, const core::XmlTree& root, std::string_view name) {
    add_device_warnings(net, name);
    if (name == "distributionLoadFlow") return solve_distribution_lf(net, root);
    if (name == "timeSeries") return solve_time_series(net, root);
    if (name == "hostingCapacity") return solve_hosting_capacity(net, root);
    if (name == "ami") return solve_ami(net, root);
    if (name == "opf") return solve_opf(net, root);
    if (name == "dispatch") return solve_dispatch(net, root);
    if (name == "dynamics") return solve_dynamics(net, root);
    if (name == "flisr") return solve_flisr(net, root);
    if (name == "ivvc") return solve_ivvc(net, root);
    if (name == "vpp") return solve_vpp(net, root);
    if (name == "microgridTest") return solve_microgrid_test(net, root);
    // The one route that does not receive the network, since the whole study is in the request.
    if (is_json_solve(name)) return solve_study(root, name);
    // The request entry sends only the names of SOLVES here (and answers the JSON ones before reading any
    // element), so another name is a fault of this server, never of the request: a row of SOLVES without its
    // route, or a caller that skipped is_solve. It must not run as a JSON study under a name nobody asked for.
    throw core::ServerError(fmt::format("calcul \"{}\" sans aiguillage vers une étude", name));
}

std::string dispatch_solve(network::Network& net, const core::XmlTree& root, std::string_view name) {
    try {
        return dispatch_solve_raw(net, root, name);
    } catch (const core::ValueError&) {
        // The bare throw keeps the exception's own type and text. A BridgeError thrown in one of
        // the handlers below leaves the function at once, as handlers of the same try block do not
        // catch from each other.
        throw;
    } catch (const core::LoadFlowError& e) {
        throw BridgeError(e.what());
    } catch (const core::InfeasibleError& e) {
        throw BridgeError(e.what());
    } catch (const core::SimulationError& e) {
        throw BridgeError(e.what());
    }
}

std::string solve_study(const core::XmlTree& root, std::string_view name) {
    const auto element = root.child(core::XmlTree::root(), "study-json");
    // A missing element, one without text and one holding only blanks all end in the same error.
    const auto text = element ? root.text(*element) : std::nullopt;
    if (!text || core::trimText(*text).empty()) {
        throw BridgeError("<study-json> manquant (étude décrite en JSON, voir der/api)");
    }
    // Checked on the raw text, because read_json already recurses for each level: 512 levels pass
    // and 513 are refused.
    if (json_depth(*text) > MAX_JSON_DEPTH) {
        throw core::ValueError(fmt::format("<study-json> imbriqué au-delà de {} niveaux", MAX_JSON_DEPTH));
    }
    // The JSON reader of the DER side: NaN and Infinity are read as the interface writes them; malformed text is
    // a value error naming the offset.
    nlohmann::ordered_json study = der::read_json(*text);
    // The key lookup and insertion below need an object, so an array or a bare value stops here.
    if (!study.is_object()) throw core::ValueError("<study-json> : un objet JSON est attendu");
    // For emt and sizing the problem name fills in a missing study key, so an empty object sent as
    // emt runs as {"study":"emt"}. A key already in the text wins, and under the name study
    // nothing is added.
    if ((name == "emt" || name == "sizing") && !study.contains("study")) study["study"] = std::string(name);
    const nlohmann::ordered_json result = der::api::run(study);
    const auto status = result.find("status");
    // Anything but the text ok counts as a failure, including a status that is absent or not a
    // string. The type is tested before get, which would throw on another type. The study's own
    // message becomes the error text when it is a string, with a fixed word otherwise.
    if (status == result.end() || !status->is_string() || status->get<std::string>() != "ok") {
        const auto message = result.find("message");
        throw BridgeError(message != result.end() && message->is_string() ? message->get<std::string>()
                                                                           : std::string("erreur"));
    }
    // The JSON is escaped as XML text, since its strings may hold characters such as < or & that
    // would break the element.
    return fmt::format("<result-json>{}</result-json>\n", esc(der::json_text(result)));
}

}  // namespace tarvolt::bridge
