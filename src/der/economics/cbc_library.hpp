#pragma once

#include <coin/Cbc_C_Interface.h>

#include <initializer_list>

namespace tarvolt::der::economics {

// The CBC functions the MILP solve calls, typed from CBC's own declarations so that the header still checks
// every call. The library is opened at the first solve rather than linked: loading CBC's dozen libraries
// (solver, LP, cuts, LAPACK, Fortran run time) at start-up cost every process several milliseconds, and most
// requests never solve a MILP.
struct CbcLibrary {
    decltype(&Cbc_newModel) newModel;
    decltype(&Cbc_deleteModel) deleteModel;
    decltype(&Cbc_loadProblem) loadProblem;
    decltype(&Cbc_setInteger) setInteger;
    decltype(&Cbc_setLogLevel) setLogLevel;
    decltype(&Cbc_setParameter) setParameter;
    decltype(&Cbc_setMaximumSeconds) setMaximumSeconds;
    decltype(&Cbc_setAllowableFractionGap) setAllowableFractionGap;
    decltype(&Cbc_setMIPStartI) setMIPStartI;
    decltype(&Cbc_solve) solve;
    decltype(&Cbc_bestSolution) bestSolution;
    decltype(&Cbc_getColSolution) getColSolution;
    decltype(&Cbc_isProvenOptimal) isProvenOptimal;
    decltype(&Cbc_isSecondsLimitReached) isSecondsLimitReached;
    decltype(&Cbc_secondaryStatus) secondaryStatus;
    decltype(&Cbc_isAbandoned) isAbandoned;
    decltype(&Cbc_isInitialSolveAbandoned) isInitialSolveAbandoned;
    decltype(&Cbc_getObjValue) getObjValue;
    decltype(&Cbc_getBestPossibleObjValue) getBestPossibleObjValue;
    decltype(&Cbc_getNodeCount) getNodeCount;
    decltype(&Cbc_isContinuousUnbounded) isContinuousUnbounded;
    decltype(&Cbc_isProvenInfeasible) isProvenInfeasible;
    decltype(&Cbc_isInitialSolveProvenPrimalInfeasible) isInitialSolveProvenPrimalInfeasible;
};

// Opens the first of `files` that the dynamic loader finds and resolves every function, with the BLAS under CBC
// held to one thread (one_blas_thread) before the library and its BLAS load; throws
// core::ServerError with the loader's own text when no file opens or a function is missing. The library
// stays loaded for the life of the process.
CbcLibrary openCbcLibrary(std::initializer_list<const char*> files);

// The installed library, opened once by the first caller (thread-safe); a failed attempt is tried again by
// the next call.
const CbcLibrary& cbcLibrary();

}  // namespace tarvolt::der::economics
