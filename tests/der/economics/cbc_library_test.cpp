#include "der/economics/cbc_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::economics {
namespace {

using tarvolt::testing::expectError;
using tarvolt::testing::expectErrorAround;

TEST(CbcLibrary, MissingFileNamesThePreferredOne) {
    expectError<core::ServerError>(
        [] { (void)openCbcLibrary({"/nonexistent/libCbcSolver.so.3", "/nonexistent/libCbcSolver.so"}); },
        "solveur MILP indisponible : /nonexistent/libCbcSolver.so.3: cannot open shared object file: No such file "
        "or directory");
}

TEST(CbcLibrary, LibraryWithoutTheFunctionsIsRefused) {
    // The C library opens everywhere and exports none of CBC's names.
    expectErrorAround<core::ServerError>([] { (void)openCbcLibrary({"libc.so.6"}); }, "solveur MILP indisponible : ",
                                         "undefined symbol: Cbc_newModel");
}

TEST(CbcLibrary, FallsBackToTheNextFileAndResolvesEveryFunction) {
    const CbcLibrary fallback = openCbcLibrary({"/nonexistent/libCbcSolver.so.3", "libCbcSolver.so.3"});
    const CbcLibrary& installed = cbcLibrary();
    // The same library opened twice hands out the same entry points.
    EXPECT_EQ(fallback.newModel, installed.newModel);
    EXPECT_EQ(fallback.isInitialSolveProvenPrimalInfeasible, installed.isInitialSolveProvenPrimalInfeasible);
    Cbc_Model* model = installed.newModel();
    ASSERT_NE(model, nullptr);
    installed.deleteModel(model);
}

// A threaded BLAS reads its pool size when CBC loads it: opening CBC must leave one BLAS thread, whatever the
// environment held before. Where the loaded BLAS is OpenBLAS (as with its library directory first on the
// loader's path), its own count must be 1 as well.
TEST(CbcLibrary, OpeningHoldsTheBlasToOneThread) {
    ::unsetenv("OPENBLAS_NUM_THREADS");
    ::setenv("OMP_NUM_THREADS", "4", 1);
    (void)openCbcLibrary({"libCbcSolver.so.3", "libCbcSolver.so"});
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"}) {
        SCOPED_TRACE(name);
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), "1");
    }
    // The library's handle finds the names of the libraries it depends on as well.
    void* cbc = ::dlopen("libCbcSolver.so.3", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(cbc, nullptr);
    if (void* get = ::dlsym(cbc, "openblas_get_num_threads")) {
        EXPECT_EQ(reinterpret_cast<int (*)()>(get)(), 1);
    }
    ::dlclose(cbc);
}

}  // namespace
}  // namespace tarvolt::der::economics
