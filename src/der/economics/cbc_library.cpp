#include "der/economics/cbc_library.hpp"

#include "core/shared_library.hpp"

namespace tarvolt::der::economics {

CbcLibrary openCbcLibrary(std::initializer_list<const char*> files) {
    const core::SharedLibrary opened(files, "solveur MILP");
    CbcLibrary library{};
    opened.resolve("Cbc_newModel", library.newModel);
    opened.resolve("Cbc_deleteModel", library.deleteModel);
    opened.resolve("Cbc_loadProblem", library.loadProblem);
    opened.resolve("Cbc_setInteger", library.setInteger);
    opened.resolve("Cbc_setLogLevel", library.setLogLevel);
    opened.resolve("Cbc_setParameter", library.setParameter);
    opened.resolve("Cbc_setMaximumSeconds", library.setMaximumSeconds);
    opened.resolve("Cbc_setAllowableFractionGap", library.setAllowableFractionGap);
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
