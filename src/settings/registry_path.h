// Keys addressed by textual registry paths such as
// "HKEY_LOCAL_MACHINE\Software\Halvorn Software\Corvane\": components ended
// by backslashes, root names selecting a predefined root at any depth, and a
// tail after the last backslash that is ignored. Nothing here creates a key.
#pragma once

#include "platform/handles.h"

// Components are copied into a buffer of this many characters, NUL included;
// a longer component names nothing.
inline constexpr int kPathComponentCapacity = 100;

// The key the path names below parent (or below a root named in the path),
// opened with access; empty when any key on the way cannot be opened.
// Intermediate keys are opened with KEY_QUERY_VALUE and closed innermost first.
plat::UniqueKey OpenRegistryPath(HKEY parent, const char16_t* path, REGSAM access);

// One value of the key a rooted path names, as raw bytes of any type. On
// entry *bytes is the buffer's capacity; on return what the query left there:
// the bytes stored, or the bytes needed when the buffer was too small.
// "(Default)" names the key's unnamed value.
bool ReadRegistryPathValue(const char16_t* path, const char16_t* valueName, void* data, DWORD* bytes, DWORD* type);
bool WriteRegistryPathValue(const char16_t* path, const char16_t* valueName, const void* data, DWORD bytes, DWORD type);
