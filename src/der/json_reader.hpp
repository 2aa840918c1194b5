#pragma once
// The reader now lives with the writer in der/json_text; this name stays for the includes that still use it.

#include <nlohmann/json.hpp>

#include "der/json_text.hpp"
