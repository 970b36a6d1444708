// Where a name on disk really is. An elevated run must not be steered by a
// link an unprivileged program put in its way, so what it touches is opened
// by the name itself (a link there is opened, never followed) and judged by
// the final path the system gives for what is open.
#pragma once

#include "common/product_layout.h"
#include "platform/handles.h"
#include "platform/win.h"

// A look at a name that keeps nobody else from using it.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The link itself, never what it points to; folders open too.
inline constexpr DWORD kOpenTheNameItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// A fully qualified folder in plain form: "X:\..." or "\\server\share\...",
// "/" or "\" between components, no "." or ".." component, no component
// ending in a dot or a blank, no colon but the drive's, no "\\?\", "\\.\" or
// "\??\" prefix.
bool IsPlainFolderPath(const char16_t* path);

// Opens the name itself to look at it, and reads its attributes. ERROR_SUCCESS,
// or the error of the open or of the read (*opened holds the handle then).
DWORD OpenNameItself(const char16_t* path, DWORD share, plat::UniqueFile* opened, DWORD* attributes);

// The handle's final path, every link resolved ("\\?\C:\..."); an error when
// it cannot be read or is longer than the buffer.
DWORD FinalPathOf(HANDLE handle, char16_t (&path)[kFinalPathCapacity]);

// Whether the name opened by path is a link or other reparse point, by the
// handle's attributes and the name's own: a handle through a link may show
// only the target's (Wine opens what a folder link points to).
bool NameIsLink(const char16_t* path, DWORD handleAttributes);

// The last component of path when the rest is folder, as the system compares
// names (a folder's trailing backslash, a drive's root, is no component);
// null when path does not lie directly in folder.
const char16_t* NameDirectlyIn(const char16_t* path, const char16_t* folder);
// Whether path is folder\name.
bool IsDirectlyIn(const char16_t* path, const char16_t* folder, const char16_t* name);

// folder\name, from a folder's final path: in plain form ("C:\...",
// "\\server\share\...") when that fits the usual limit of a path and names the
// same folder, otherwise in the "\\?\" form, which Windows takes at any length
// and as it stands. False, with ERROR_FILENAME_EXCED_RANGE and nothing
// composed, when it does not fit the buffer.
bool ComposeInFinalPath(char16_t (&path)[kFinalPathCapacity], const char16_t* finalFolder, const char16_t* name);
