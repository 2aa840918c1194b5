#pragma once
// Letter case of the words a request uses as settings (kinds, modes, states): ASCII letters only, so that an
// accented name keeps its accents and no locale decides what a setting means.

#include <string>
#include <string_view>

namespace tarvolt::core {

// The text with A–Z lower-cased and every other byte kept.
[[nodiscard]] std::string lowerAscii(std::string_view text);

}  // namespace tarvolt::core
