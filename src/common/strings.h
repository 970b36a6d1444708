// Bounded UTF-16 string operations. Capacities count characters and include
// the terminating NUL. A zero capacity, or one above STRSAFE_MAX_CCH, gives
// E_INVALIDARG; text that does not fit is cut at the capacity, terminated, and
// reported as STRSAFE_E_INSUFFICIENT_BUFFER. Nothing is ever written past the
// capacity.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "platform/win.h"

// Length of text without its NUL; fails when no NUL lies within maxChars.
HRESULT StringLength(const char16_t* text, std::size_t maxChars, std::size_t* length);
HRESULT StringCopy(char16_t* dest, std::size_t capacity, const char16_t* source);
HRESULT StringCat(char16_t* dest, std::size_t capacity, const char16_t* source);

// One argument of a formatted print. The conversions understood are %s, %i,
// %d, %u, %x and %X, with an optional '0' flag, a width and an 'l' size
// (which changes nothing), and %% for a percent sign.
struct FormatArg {
  FormatArg(const char16_t* value) : kind(Kind::Text), text(value) {}
  FormatArg(int value) : kind(Kind::Signed), number(static_cast<unsigned long long>(static_cast<long long>(value))) {}
  FormatArg(long value) : kind(Kind::Signed), number(static_cast<unsigned long long>(static_cast<long long>(value))) {}
  FormatArg(unsigned value) : kind(Kind::Unsigned), number(value) {}
  FormatArg(unsigned long value) : kind(Kind::Unsigned), number(value) {}

  enum class Kind { Text, Signed, Unsigned } kind;
  const char16_t* text = nullptr;
  unsigned long long number = 0;
};

HRESULT StringPrintfArgs(char16_t* dest, std::size_t capacity, const char16_t* format,
                         std::initializer_list<FormatArg> args);
HRESULT StringPrintfList(char16_t* dest, std::size_t capacity, const char16_t* format, const FormatArg* args,
                         std::size_t count);

template <typename... Args>
HRESULT StringPrintf(char16_t* dest, std::size_t capacity, const char16_t* format, Args... args) {
  return StringPrintfArgs(dest, capacity, format, {FormatArg(args)...});
}

// Character count of a NUL-terminated string (no bound: only for text the
// tool made itself or that the platform terminated).
std::size_t TextLength(const char16_t* text);
bool TextEqual(const char16_t* a, const char16_t* b);
// Case-sensitive; a text shorter than the prefix stops at its NUL.
bool TextStartsWith(const char16_t* text, const char16_t* prefix);
