#pragma once
// Fixtures of the tests that spawn helper processes: an environment variable set for one scope, and a
// stand-in helper program written as a shell script.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvolt::testing {

// Sets (or, with nothing, removes) one environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> before_;
};

// The scripts written by this test process, removed when it ends: a helper may still be starting from its
// script when the test that wrote it moves on.
struct ScriptFiles {
    ScriptFiles() = default;
    ScriptFiles(const ScriptFiles&) = delete;
    ScriptFiles& operator=(const ScriptFiles&) = delete;
    ~ScriptFiles() {
        std::error_code ignored;
        for (const std::filesystem::path& p : paths) std::filesystem::remove(p, ignored);
    }
    std::vector<std::filesystem::path> paths;
};
inline ScriptFiles scriptFiles;

// An executable shell script in the temporary folder, named after this test process and `name`.
inline std::string shellScript(const std::string& name, const std::string& body) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvolt-" + std::to_string(::getpid()) + "-" + name);
    scriptFiles.paths.push_back(path);
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0700);
    return path.string();
}

}  // namespace tarvolt::testing
