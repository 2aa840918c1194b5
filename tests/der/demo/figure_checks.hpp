#pragma once
// Checks shared by the tests of the figures: the PNG file read by hand, and a scoped PLplot driver folder.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tarvolt::der::demo::testing {

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size from the IHDR chunk of a complete PNG file (signature first, IHDR next, IEND last), or nothing.
inline std::optional<PngSize> png_size(const std::filesystem::path& file) {
    const std::string bytes = tarvolt::testing::readFile(file.string());
    const std::string signature = "\x89PNG\r\n\x1a\n";
    const std::string end = std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    if (bytes.size() < 33 + end.size() || bytes.compare(0, 8, signature) != 0) return std::nullopt;
    if (bytes.compare(8, 8, std::string("\0\0\0\x0dIHDR", 8)) != 0) return std::nullopt;
    if (bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) return std::nullopt;
    const auto big_endian = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    return PngSize{big_endian(16), big_endian(20)};
}

inline void expect_png(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height) {
    SCOPED_TRACE(file.string());
    const std::optional<PngSize> size = png_size(file);
    ASSERT_TRUE(size.has_value()) << "not a complete PNG file";
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, height);
}

// A fresh folder under the system's temporary one, removed with its content at the end of the scope.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                ("tarvolt_figures_" + std::to_string(::getpid()) + "_" + name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// PLplot's driver folder pointed elsewhere for the scope, as a machine without the PNG driver would have it.
class DriverFolder {
public:
    explicit DriverFolder(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("PLPLOT_DRV_DIR")) old_ = old;
        ::setenv("PLPLOT_DRV_DIR", folder.c_str(), 1);
    }
    DriverFolder(const DriverFolder&) = delete;
    DriverFolder& operator=(const DriverFolder&) = delete;
    ~DriverFolder() {
        if (old_) {
            ::setenv("PLPLOT_DRV_DIR", old_->c_str(), 1);
        } else {
            ::unsetenv("PLPLOT_DRV_DIR");
        }
    }

private:
    std::optional<std::string> old_;
};

}  // namespace tarvolt::der::demo::testing
