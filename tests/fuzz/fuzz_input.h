// Turns fuzzer bytes into the tool's inputs: UTF-16 text from byte pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::u16string TextFrom(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    text += static_cast<char16_t>(data[i] | (static_cast<char16_t>(data[i + 1]) << 8));
  return text;
}

// Ends the run as a crash, so libFuzzer keeps the input that broke a promise.
#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)
