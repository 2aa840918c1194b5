#pragma once
// Reading the stored request fixtures of tests/data.

#include <fstream>
#include <sstream>
#include <string>

namespace tarvolt::testing {

// The whole file as bytes; empty when it cannot be opened (the test's own check on the content then fails).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tarvolt::testing
