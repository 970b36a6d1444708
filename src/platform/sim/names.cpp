#include "platform/sim/names.h"

#include <algorithm>

#include "platform/api.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

char16_t Down(char16_t c, int by) { return static_cast<char16_t>(c - by); }

char16_t GreekUpper(char16_t c) {
  if (c == 0x3C2) return c;  // final sigma has no upper case of its own
  if (c >= 0x3B1 && c <= 0x3CB) return Down(c, 0x20);
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return Down(c, 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return Down(c, 0x3F);
  return c;
}

}  // namespace

char16_t UpperCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return Down(c, 0x20);
  if (c < 0xE0) return c;  // the micro sign stays
  if (c <= 0xFE) return c == 0xF7 ? c : Down(c, 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs sit side by side, upper case first, on even code points except
    // between 0x139 and 0x148 and from 0x179; dotless i, kra, the n with an
    // apostrophe and long s have no pair.
    const bool oddPairs = (c >= 0x139 && c <= 0x148) || c >= 0x179;
    const bool unpaired = c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F;
    return !unpaired && c % 2 == (oddPairs ? 0 : 1) ? Down(c, 1) : c;
  }
  if (c >= 0x3AC && c <= 0x3CE) return GreekUpper(c);
  if (c >= 0x430 && c <= 0x44F) return Down(c, 0x20);
  if (c >= 0x450 && c <= 0x45F) return Down(c, 0x50);
  if (c >= 0x561 && c <= 0x586) return Down(c, 0x30);    // Armenian
  if (c >= 0xFF41 && c <= 0xFF5A) return Down(c, 0x20);  // full-width Latin
  return c;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return UpperCase(x) == UpperCase(y); });
}

bool NameLess(const std::u16string& a, const std::u16string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return UpperCase(x) < UpperCase(y); });
}

}  // namespace sim

namespace plat {
namespace {

std::u16string Counted(const char16_t* text, int chars) {
  return chars < 0 ? std::u16string(text) : std::u16string(text, static_cast<std::size_t>(chars));
}

}  // namespace

int CompareStringOrdinal(const char16_t* a, int aChars, const char16_t* b, int bChars, BOOL ignoreCase) {
  if (a == nullptr || b == nullptr || aChars < -1 || bChars < -1 || (ignoreCase != 0 && ignoreCase != 1)) {
    sim::Record("CompareStringOrdinal", "invalid");
    sim::machine().lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const std::u16string x = Counted(a, aChars);
  const std::u16string y = Counted(b, bChars);
  sim::Record("CompareStringOrdinal", sim::Utf8(x) + ", " + sim::Utf8(y) + (ignoreCase ? ", ignore case" : ""));
  const std::size_t common = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t p = ignoreCase ? sim::UpperCase(x[i]) : x[i];
    const char16_t q = ignoreCase ? sim::UpperCase(y[i]) : y[i];
    if (p != q) return p < q ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (x.size() == y.size()) return CSTR_EQUAL;
  return x.size() < y.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

}  // namespace plat
