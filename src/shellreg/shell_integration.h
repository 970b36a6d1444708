// The shell integration of the product under "Software\Classes" of a root:
// the shell extension class, the ".cvn" file type and its ProgID.
#pragma once

#include "platform/win.h"

// Creates or opens subKey under root and sets one REG_SZ value (null or empty
// name: the default value; null data: the empty string).
HRESULT SetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName, const char16_t* data);
// Deletes subKey and everything below it, unless the name is null or empty.
void DeleteKeyIfNamed(HKEY root, const char16_t* subKey);

HRESULT RegisterShellIntegration(HKEY root);
HRESULT UnregisterShellIntegration(HKEY root);
// True when the shell extension registered under root is served by exactly
// the library that RegisterShellIntegration would name: the integration is
// this installation's, even when that library is gone.
bool ShellIntegrationNamesThisInstallation(HKEY root);
// Writes the classes under root to disk, so that what was withdrawn from
// them stays withdrawn after a power loss.
void FlushShellIntegration(HKEY root);
void NotifyAssociationsChanged(bool flush);
