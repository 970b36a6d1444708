// The forms a path takes in the simulated Windows, each made as Windows makes
// it. Inside, a path that was completed once is kept in its "\\?\" form, which
// no call completes again ("C:\App \x" lies in "C:\App ", which as a plain path
// would complete to "C:\App").
#pragma once

#include <string>

namespace sim {

// GetFullPathNameW, as Wine completes a path: "/" read as "\", empty and "."
// components dropped, ".." going up, one trailing dot cut from each inner
// component (blanks kept) and every trailing dot and blank cut from the last,
// and a relative path taken from the current folder, which is C:\ on this
// machine. Letter case is kept. A "\\?\" path is completed the same way after
// its prefix.
std::u16string FullPath(const std::u16string& path);
// The path a file call acts on, as Windows hands it to the file system: the
// completed path, or a "\\?\" path as it stands; given without that prefix
// ("\\?\UNC\server\x" as "\\server\x").
std::u16string DosPath(const std::u16string& path);
// The "\\?\" form of a path that DosPath gave, as GetFinalPathNameByHandleW
// gives it.
std::u16string VerbatimPath(const std::u16string& dosPath);
// Two paths name the same thing when their keys are equal: DosPath with names
// compared as the system compares them (names.h), a trailing backslash ignored.
std::u16string PathKey(const std::u16string& path);
// The folder a path lies in, in its "\\?\" form; empty for a root.
std::u16string ParentPath(const std::u16string& path);
// The object-manager path MoveFileExW records in the restart-time list:
// "\??\C:\..." or "\??\UNC\server\share\...".
std::u16string NtPath(const std::u16string& path);
// The path the restart takes from such an entry: a Win32 path once a "\??\"
// prefix is cut, so "." components and trailing dots are completed away, and
// an entry without the prefix is used as it is.
std::u16string PathOfNtPath(const std::u16string& ntPath);

}  // namespace sim
