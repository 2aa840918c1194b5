#pragma once
// Reading the stored request fixtures of tests/data (and the benchmark cases of bench/data).

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarvolt::testing {

// The whole file as bytes; empty when it cannot be opened (the test's own check on the content then fails).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole output of a shell command.
inline std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, got);
    return text;
}

// A stored text, compressed with gzip or plain (gzip -dcf passes a plain file through); empty when missing.
inline std::string readStored(const std::string& path) { return commandOutput("gzip -dcf '" + path + "'"); }

}  // namespace tarvolt::testing
