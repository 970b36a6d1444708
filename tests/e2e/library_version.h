// The version text of the tests' library (fixtures/library.cpp): a marker
// that nothing else in its image contains, then the version, then zeros, in a
// fixed-size export that the cases stamp per library and version
// (installation.py keeps the same two values). Shared by the library, the
// test application that reads it from a loaded copy, and the benchmark's
// launcher that stamps and reads copies.
#pragma once

#include <cstddef>
#include <cstring>

namespace library_version {

inline constexpr char kMarker[] = "e2e-library-version:";
inline constexpr std::size_t kMarkerLength = sizeof kMarker - 1;
// The whole export, marker and NULs included.
inline constexpr std::size_t kCapacity = 96;

// The version text that follows the marker in bytes, or null when the marker
// is not there with room for the whole text after it.
inline const char* Find(const char* bytes, std::size_t size) {
  for (std::size_t at = 0; at + kCapacity <= size; ++at)
    if (std::memcmp(bytes + at, kMarker, kMarkerLength) == 0) return bytes + at + kMarkerLength;
  return nullptr;
}

}  // namespace library_version
