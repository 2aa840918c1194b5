/*
 * Routes a study map to one of eight study functions and wraps the outcome in a fixed envelope.
 * Text enters through run_json, and control then passes through run, guarded and operation.
 * Failures from the name test, the routing or the study itself climb back to run, which turns them
 * into an error map. Parsing and the object test lie outside that try block, so their failures
 * reach the caller as exceptions.
 */
#include "der/api/study_entry.hpp"

#include <new>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/api/dispatch_json.hpp"
#include "der/api/emt_json.hpp"
#include "der/api/json_values.hpp"
#include "der/api/opf_json.hpp"
#include "der/api/rms_json.hpp"
#include "der/api/sizing_json.hpp"
#include "der/api/static_json.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::api {
namespace {

// Tied to STUDIES by position: reordering that array without these lines would send a name to the
// wrong study.
Json operation(std::string_view name, const Json& study) {
    if (name == STUDIES[0]) return loadflow3ph_study(study);
    if (name == STUDIES[1]) return qsts_study(study);
    if (name == STUDIES[2]) return hosting_capacity_study(study);
    if (name == STUDIES[3]) return rms_study(study);
    if (name == STUDIES[4]) return emt_study(study);
    if (name == STUDIES[5]) return dispatch_study(study);
    if (name == STUDIES[6]) return opf_study(study);
    if (name == STUDIES[7]) return sizing_study(study);
    throw core::ValueError(fmt::format("étude inconnue : {}", quoted(Json(name))));
}

Json guarded(const Json& study, const Json& name) {
    // Also stops the null that run passes when the entry is missing, so an absent name ends as an
    // error map.
    if (!name.is_string()) throw core::ValueError(fmt::format("étude inconnue : {}", quoted(name)));
    const Json result = operation(name.get_ref<const std::string&>(), study);
    Json out = Json::object();
    out["status"] = "ok";
    out["study"] = name;
    for (const auto& [key, value] : result.items()) {
        if (key == "status" || key == "study") continue;
        out[key] = value;
    }
    return out;
}

}  // namespace

// A dynamic_cast also matches derived types, so a kind tested after its own base would be given
// the base's name. Anything unlisted, such as std::out_of_range, becomes "RuntimeError".
std::string_view kind_name(const std::exception& failure) {
    if (dynamic_cast<const core::KeyError*>(&failure) != nullptr) return "KeyError";
    if (dynamic_cast<const core::IndexError*>(&failure) != nullptr) return "IndexError";
    if (dynamic_cast<const core::TypeError*>(&failure) != nullptr) return "TypeError";
    if (dynamic_cast<const core::AttributeError*>(&failure) != nullptr) return "AttributeError";
    if (dynamic_cast<const core::LoadFlowError*>(&failure) != nullptr) return "LoadFlowError";
    if (dynamic_cast<const core::InfeasibleError*>(&failure) != nullptr) return "InfeasibleError";
    if (dynamic_cast<const core::ValueError*>(&failure) != nullptr) return "ValueError";
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "MemoryError";
    return "RuntimeError";
}

Json run(const Json& study) {
    if (!study.is_object()) throw core::TypeError("l'étude doit être un objet JSON");
    const Json* found = find(study, "study");
    // Copied before the try block because the error map needs it too.
    const Json name = found == nullptr ? Json(nullptr) : *found;
    try {
        return guarded(study, name);
    } catch (const std::exception& e) {
        Json out = Json::object();
        out["status"] = "error";
        out["study"] = name;
        out["message"] = fmt::format("{}: {}", kind_name(e), e.what());
        return out;
    }
}

std::string run_json(std::string_view text) { return json_text(run(read_json(text))); }

}  // namespace tarvolt::der::api
