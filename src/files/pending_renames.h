// Restart-time operations that an earlier run left in the system's list
// (PendingFileRenameOperations) and that would undo this run at the next
// restart: a pending deletion would remove a freshly installed library, a
// pending move would put a library back after an uninstall.
#pragma once

#include "platform/win.h"

// Withdraws the stale operations on the installed copies of the staged file
// set under appPath, pending deletions of them and moves onto them: this run
// replaces or deletes each file itself, and schedules anew what it must; every other entry stays, byte for byte and in order, and
// the value goes when nothing is left. A list that cannot be read, parsed or
// written is left as it is.
void WithdrawStaleOperations(const char16_t* appPath);
