#pragma once
// The unsigned 128-bit integer of GCC and Clang, for exact products and comparisons of 64-bit numbers: the
// shortest-digit search of number text and the wide mantissas of the plain real reader.

namespace tarvolt::core {

__extension__ typedef unsigned __int128 Uint128;

}  // namespace tarvolt::core
