#pragma once
// The stored cases of the benchmarks, read whole.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarvolt::bench {

inline std::string readCase(const std::string& path) {
    // The PEGASE case is stored compressed; gzip -dcf passes a plain file through as well.
    const std::string command = "gzip -dcf '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, got);
    if (text.empty()) throw std::runtime_error("empty case " + path);
    return text;
}

}  // namespace tarvolt::bench
