// The system's list of operations pending for the next restart
// (PendingFileRenameOperations). An earlier run may have left there an
// operation on an installed library that would undo this run at the restart:
// a pending deletion would remove a freshly installed library, a pending move
// would put a library back after an uninstall. They are withdrawn right
// before this run replaces or deletes that file, which supersedes them: the
// run schedules anew what it must. Every other entry stays, byte for byte and
// in order, and the value goes when nothing is left. A list that cannot be
// read or written is left as it is.
#pragma once

#include "platform/win.h"

// Pending deletions of the installed paths and pending moves into them go, in
// one rewrite of the list, flushed to disk before the caller moves or deletes
// the files. What was withdrawn is kept for PutBackWithdrawnOperations.
void WithdrawPendingOperationsOn(const char16_t* const* installedPaths, int count);
// A run that rolls its changes back puts back what it withdrew, in its order,
// at the end of the list, flushed.
void PutBackWithdrawnOperations();

// Schedules each source to replace its target at the next restart, all in one
// write of the list, flushed, so that a power loss leaves either all of them
// or none. ERROR_SUCCESS, or why not: the list cannot be written (a user who
// is no administrator: ERROR_ACCESS_DENIED) or brought to the form the system
// reads.
DWORD ScheduleMovesAtRestart(const char16_t* const* sources, const char16_t* const* targets, int count);

// Windows drops the last NUL of the list before it appends an operation, so
// an entry appended to a list in any other form than the one the system reads
// would fuse with another program's last entry or sit after the list's end.
// Before the tool schedules an operation, the list is brought to that form:
// each string with its NUL, a lone last source with its empty target (the
// system reads it as a deletion), one closing empty string and nothing after
// it. False, with the error, when it cannot be: the list cannot be read or
// written, or other strings follow its end (ERROR_INVALID_DATA).
bool PreparePendingListForAppend();

// Whether the list already holds a deletion of path at the restart.
bool DeletionPendingOf(const char16_t* path);
