// Registration of the product's automation (COM) server: its class, its two
// ProgIDs and its type library, under "Software\Classes" of a root.
#pragma once

#include "platform/win.h"

HRESULT RegisterAutomationServer(HKEY root);
HRESULT UnregisterAutomationServer(HKEY root);

HRESULT RegisterComServer(HKEY root, HMODULE module, const GUID& classId, const char16_t* description,
                          const char16_t* versionIndependentProgId, const char16_t* progId, const GUID& libraryId);
HRESULT UnregisterComServer(HKEY root, const GUID& classId, const char16_t* versionIndependentProgId,
                            const char16_t* progId, const GUID& libraryId);

bool CreateKeyWithDefault(HKEY root, const char16_t* key, const char16_t* subKey, const char16_t* text);
bool SetNamedValue(HKEY root, const char16_t* key, const char16_t* name, const char16_t* text);
LSTATUS DeleteKeyTree(HKEY parent, const char16_t* name);
void ReplaceFileName(char16_t* path, const char16_t* name);
// Has the system record a library already loaded and judged, from its file
// at path.
HRESULT RegisterTypeLibrary(ITypeLib* library, const char16_t* path);
