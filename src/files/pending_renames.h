// The system's list of operations pending for the next restart
// (PendingFileRenameOperations). An earlier run may have left there an
// operation on an installed library that would undo this run at the restart:
// a pending deletion would remove a freshly installed library, a pending move
// would put a library back after an uninstall. They are withdrawn right
// before this run replaces or deletes that file, which supersedes them: the
// run schedules anew what it must. Every other entry stays, byte for byte and
// in order, and the value goes when nothing is left. A list that cannot be
// read, parsed or written is left as it is.
#pragma once

#include "platform/win.h"

// Pending deletions of installedPath and pending moves into it go.
void WithdrawPendingOperationsOn(const char16_t* installedPath);

// Windows drops the last NUL of the list before it appends an operation, so
// a list without its closing empty string would fuse its last entry with the
// next one: that string is added before the tool schedules an operation.
void TerminatePendingList();
