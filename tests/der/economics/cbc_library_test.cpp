#include "der/economics/cbc_library.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvolt::der::economics
