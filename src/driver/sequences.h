// The install and uninstall sequences: withdraw the shell integration of the
// installation in place, replace or delete the product's libraries, write the
// new integration. Messages go to standard error; the result is the exit code.
#pragma once

#include "platform/win.h"

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRestartNeeded = 3010;  // ERROR_SUCCESS_REBOOT_REQUIRED

// 0, 3010 when a replacement waits for the next restart, 1 when it failed.
int RunInstall(HKEY root, DWORD* rebootRequired);
// 0, or 3010 when a deletion waits for the next restart.
int RunUninstall(HKEY root, DWORD* rebootRequired, bool purge);
