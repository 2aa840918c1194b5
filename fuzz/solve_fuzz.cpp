// The whole request entry on arbitrary bytes of bounded size. It must never throw, and every answer has
// the answer's frame: a status line first, "end" last.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "protocol/solve.hpp"

namespace {

// Large enough for the IEEE 14-bus request (19 kB), small enough that every input is computed in
// milliseconds: size alone must never be what makes an input slow.
constexpr std::size_t inputLimit = 24 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvolt::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > inputLimit) return -1;  // not added to the corpus
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tarvolt::protocol::SolveResult result = tarvolt::protocol::solve(text);
    const std::string_view answer = result.answer;
    tarvolt::fuzz::require(answer.starts_with("<status>ok</status>\n") || answer.starts_with("<status>error</status>\n"),
                           "une réponse sans ligne d'état");
    tarvolt::fuzz::require(answer.ends_with("\nend\n"), "une réponse sans ligne de fin");
    return 0;
}
