#include "der/economics/cbc_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

#include "core/errors.hpp"

namespace tarvolt::der::economics {
namespace {

core::ServerError unavailable(const char* reason) {
    return core::ServerError(fmt::format("solveur MILP indisponible : {}", reason ? reason : "erreur inconnue"));
}

template <class Function>
void resolve(void* handle, const char* name, Function& function) {
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) throw unavailable(dlerror());
    function = reinterpret_cast<Function>(address);
}

}  // namespace

CbcLibrary openCbcLibrary(std::initializer_list<const char*> files) {
    void* handle = nullptr;
    std::string firstFailure;
    for (const char* file : files) {
        handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) break;
        // The first file is the preferred one: its failure says most about what is wrong.
        if (firstFailure.empty()) {
            const char* reason = dlerror();
            firstFailure = reason ? reason : "";
        }
    }
    if (handle == nullptr) throw unavailable(firstFailure.empty() ? nullptr : firstFailure.c_str());
    // Never closed: the functions are used for the rest of the process.
    CbcLibrary library{};
    resolve(handle, "Cbc_newModel", library.newModel);
    resolve(handle, "Cbc_deleteModel", library.deleteModel);
    resolve(handle, "Cbc_loadProblem", library.loadProblem);
    resolve(handle, "Cbc_setInteger", library.setInteger);
    resolve(handle, "Cbc_setLogLevel", library.setLogLevel);
    resolve(handle, "Cbc_setParameter", library.setParameter);
    resolve(handle, "Cbc_setMaximumSeconds", library.setMaximumSeconds);
    resolve(handle, "Cbc_setAllowableFractionGap", library.setAllowableFractionGap);
    resolve(handle, "Cbc_solve", library.solve);
    resolve(handle, "Cbc_bestSolution", library.bestSolution);
    resolve(handle, "Cbc_getColSolution", library.getColSolution);
    resolve(handle, "Cbc_isProvenOptimal", library.isProvenOptimal);
    resolve(handle, "Cbc_isSecondsLimitReached", library.isSecondsLimitReached);
    resolve(handle, "Cbc_secondaryStatus", library.secondaryStatus);
    resolve(handle, "Cbc_isAbandoned", library.isAbandoned);
    resolve(handle, "Cbc_isInitialSolveAbandoned", library.isInitialSolveAbandoned);
    resolve(handle, "Cbc_getObjValue", library.getObjValue);
    resolve(handle, "Cbc_getBestPossibleObjValue", library.getBestPossibleObjValue);
    resolve(handle, "Cbc_isContinuousUnbounded", library.isContinuousUnbounded);
    resolve(handle, "Cbc_isProvenInfeasible", library.isProvenInfeasible);
    resolve(handle, "Cbc_isInitialSolveProvenPrimalInfeasible", library.isInitialSolveProvenPrimalInfeasible);
    return library;
}

const CbcLibrary& cbcLibrary() {
    // The versioned name is the run-time package's own; the plain name (development package) is a fallback
    // for a build whose run-time library carries another version.
    static const CbcLibrary library = openCbcLibrary({"libCbcSolver.so.3", "libCbcSolver.so"});
    return library;
}

}  // namespace tarvolt::der::economics
