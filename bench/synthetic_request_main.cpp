// Writes the benchmarks' synthetic load-flow request to standard output, for whole one-shot runs on a file:
//   tarvolt_synthetic_request BUSES > request.xml
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "synthetic_request.hpp"

int main(int argc, char** argv) {
    const long buses = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (buses <= 0) {
        std::fputs("usage: tarvolt_synthetic_request BUSES\n", stderr);
        return 2;
    }
    const std::string request = tarvolt::bench::syntheticFeederRequest(std::numeric_limits<std::size_t>::max(), 7,
                                                                        static_cast<std::size_t>(buses));
    return std::fwrite(request.data(), 1, request.size(), stdout) == request.size() ? 0 : 1;
}
