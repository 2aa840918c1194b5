/*
 * Forces both thread-count variables to 1 in the process environment, writing only where the value
 * is missing or different.
 */
#include "der/economics/blas_threads.hpp"

#include <cstdlib>
#include <string_view>

namespace tarvolt::der::economics {

void one_blas_thread() {
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || std::string_view(value) != "1") ::setenv(name, "1", 1);
    }
}

}  // namespace tarvolt::der::economics
