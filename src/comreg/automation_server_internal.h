// The parts of the automation server's registration that its type library
// checks share with it, and that the unit tests reach directly.
#pragma once

#include <cstddef>

#include "platform/win.h"

inline constexpr std::size_t kGuidTextCapacity = 39;
inline constexpr std::size_t kKeyCapacity = 256;

bool CreateKeyWithDefault(HKEY root, const char16_t* key, const char16_t* subKey, const char16_t* text);
bool SetNamedValue(HKEY root, const char16_t* key, const char16_t* name, const char16_t* text);
LSTATUS DeleteKeyTree(HKEY parent, const char16_t* name);
// DeleteKeyTree, with its result in the setup log.
void DeleteLoggedKeyTree(HKEY root, const char16_t* name);
void ReplaceFileName(char16_t* path, const char16_t* name);
