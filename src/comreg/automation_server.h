// Registration of the product's automation (COM) server: its class, its two
// ProgIDs and its type library, under "Software\Classes" of a root.
#pragma once

#include "platform/win.h"

// What names a COM server in the registry.
struct ComServerIdentity {
  GUID classId;
  const char16_t* description;
  const char16_t* versionIndependentProgId;
  const char16_t* progId;
  GUID libraryId;  // its type library, in version 1.0
};

HRESULT RegisterAutomationServer(HKEY root);
HRESULT UnregisterAutomationServer(HKEY root);

// The server and its type library are taken from the folder of module's file.
HRESULT RegisterComServer(HKEY root, HMODULE module, const ComServerIdentity& server);
HRESULT UnregisterComServer(HKEY root, const ComServerIdentity& server);
