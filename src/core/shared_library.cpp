/*
 * Tries file names in order through dlopen, keeps the first handle obtained, and reports failures
 * to open or to find a symbol as a ServerError of one form.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

#include "core/errors.hpp"

namespace tarvolt::core {
namespace {

ServerError unavailable(std::string_view what, const char* reason) {
    return ServerError(fmt::format("{} indisponible : {}", what, reason ? reason : "erreur inconnue"));
}

void* openFirst(std::initializer_list<const char*> files, std::string_view what) {
    std::string firstFailure;
    for (const char* file : files) {
        // RTLD_NOW binds undefined functions at once, so a file with an unresolvable one fails
        // here and the next name is tried.
        if (void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL)) return handle;
        if (firstFailure.empty()) {
            const char* reason = dlerror();
            firstFailure = reason ? reason : "";
        }
    }
    throw unavailable(what, firstFailure.empty() ? nullptr : firstFailure.c_str());
}

}  // namespace

SharedLibrary::SharedLibrary(std::initializer_list<const char*> files, std::string_view what)
    : handle_(openFirst(files, what)), what_(what) {}

void* SharedLibrary::symbol(const char* name) const {
    // Drops any earlier loader error, so the reason read after dlsym belongs to this lookup.
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw unavailable(what_, dlerror());
    return address;
}

}  // namespace tarvolt::core
