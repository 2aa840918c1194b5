#include "der/economics/cbc_library.hpp"

#include <dlfcn.h>

#include "core/shared_library.hpp"
#include "der/economics/blas_threads.hpp"

namespace tarvolt::der::economics {

CbcLibrary openCbcLibrary(std::initializer_list<const char*> files) {
    one_blas_thread();
    const core::SharedLibrary opened(files, "solveur MILP");
    // An OpenBLAS loaded before the environment was set (linked in, or opened by another library) sized its
    // pool then; its own call brings the calls that follow back to the calling thread.
    if (void* set = ::dlsym(opened.handle(), "openblas_set_num_threads")) {
        reinterpret_cast<void (*)(int)>(set)(1);
    }
    CbcLibrary library{};
    opened.resolve("Cbc_newModel", library.newModel);
    opened.resolve("Cbc_deleteModel", library.deleteModel);
    opened.resolve("Cbc_loadProblem", library.loadProblem);
    opened.resolve("Cbc_setInteger", library.setInteger);
    opened.resolve("Cbc_setLogLevel", library.setLogLevel);
    opened.resolve("Cbc_setParameter", library.setParameter);
    opened.resolve("Cbc_setMaximumSeconds", library.setMaximumSeconds);
    opened.resolve("Cbc_setAllowableFractionGap", library.setAllowableFractionGap);
    opened.resolve("Cbc_setMIPStartI", library.setMIPStartI);
    opened.resolve("Cbc_solve", library.solve);
    opened.resolve("Cbc_bestSolution", library.bestSolution);
    opened.resolve("Cbc_getColSolution", library.getColSolution);
    opened.resolve("Cbc_isProvenOptimal", library.isProvenOptimal);
    opened.resolve("Cbc_isSecondsLimitReached", library.isSecondsLimitReached);
    opened.resolve("Cbc_secondaryStatus", library.secondaryStatus);
    opened.resolve("Cbc_isAbandoned", library.isAbandoned);
    opened.resolve("Cbc_isInitialSolveAbandoned", library.isInitialSolveAbandoned);
    opened.resolve("Cbc_getObjValue", library.getObjValue);
    opened.resolve("Cbc_getBestPossibleObjValue", library.getBestPossibleObjValue);
    opened.resolve("Cbc_getNodeCount", library.getNodeCount);
    opened.resolve("Cbc_isContinuousUnbounded", library.isContinuousUnbounded);
    opened.resolve("Cbc_isProvenInfeasible", library.isProvenInfeasible);
    opened.resolve("Cbc_isInitialSolveProvenPrimalInfeasible", library.isInitialSolveProvenPrimalInfeasible);
    return library;
}

const CbcLibrary& cbcLibrary() {
    // The versioned name is the run-time package's own; the plain name (development package) is a fallback
    // for a build whose run-time library carries another version.
    static const CbcLibrary library = openCbcLibrary({"libCbcSolver.so.3", "libCbcSolver.so"});
    return library;
}

}  // namespace tarvolt::der::economics
