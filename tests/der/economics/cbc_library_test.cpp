#include "der/economics/cbc_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::economics {
namespace {

using tarvolt::testing::expectError;

TEST(CbcLibrary, MissingFileNamesThePreferredOne) {
    expectError<core::ServerError>(
        [] { (void)openCbcLibrary({"/nonexistent/libCbcSolver.so.3", "/nonexistent/libCbcSolver.so"}); },
        "solveur MILP indisponible : /nonexistent/libCbcSolver.so.3: cannot open shared object file: No such file "
        "or directory");
}

TEST(CbcLibrary, LibraryWithoutTheFunctionsIsRefused) {
    // The C library opens everywhere and exports none of CBC's names.
    try {
        (void)openCbcLibrary({"libc.so.6"});
        ADD_FAILURE() << "a library without CBC's functions was accepted";
    } catch (const core::ServerError& e) {
        const std::string text = e.what();
        const std::string start = "solveur MILP indisponible : ";
        const std::string end = "undefined symbol: Cbc_newModel";
        EXPECT_EQ(text.substr(0, start.size()), start) << text;
        ASSERT_GE(text.size(), end.size()) << text;
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
    }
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
