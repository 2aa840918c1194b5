#pragma once
// The built-in demonstration request: a load flow of three buses joined by three branches. The command
// line's --demo computes it, and the end-to-end tests use it as their reference request.

#include <string_view>

namespace tarvolt::protocol {

extern const std::string_view DEMO_XML;

}  // namespace tarvolt::protocol
