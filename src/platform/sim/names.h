// How the simulated Windows compares names (files, registry keys and values,
// CompareStringOrdinal with case ignored): each UTF-16 unit is mapped to upper
// case with the system's table, which keeps some letters Unicode would fold
// apart (final sigma, dotless i, long s). The table covers the scripts the
// tests use: Latin, Greek, Cyrillic, Armenian and the full-width forms.
#pragma once

#include <string>

namespace sim {

char16_t UpperCase(char16_t c);
bool SameName(const std::u16string& a, const std::u16string& b);
// Orders names as their upper-case forms, unit by unit.
bool NameLess(const std::u16string& a, const std::u16string& b);

}  // namespace sim
