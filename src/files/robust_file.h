// Replacement and deletion of files that running programs may hold: a plain
// attempt; then the holders shut down (and restarted) through the Restart
// Manager and a second attempt; then the operation scheduled for the next
// restart, which sets *rebootRequired.
#pragma once

#include "platform/win.h"

// Shuts down, then restarts, the processes holding one file. True only when
// the shutdown succeeded. Every session that started is ended and followed by
// a pause of kLockReleasePauseMs.
bool ReleaseFileLocks(const char16_t* path);
inline constexpr DWORD kLockReleasePauseMs = 1500;

// True when installed now holds the staged copy, or the move is scheduled for
// the next restart. False otherwise, with the last error of the failed move.
bool ReplaceFileRobust(const char16_t* staged, const char16_t* installed, DWORD* rebootRequired);

// True when the file is gone, was never there, or its deletion is scheduled
// for the next restart.
bool DeleteFileRobust(const char16_t* path, DWORD* rebootRequired);
