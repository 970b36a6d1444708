// The product's libraries, staged in "temp" under AppPath and installed in
// "program", and the install pass that moves them.
#pragma once

#include "common/product_layout.h"
#include "files/robust_file.h"
#include "platform/win.h"

inline constexpr int kStagedFileCount = kLibraryCount;
inline constexpr const auto& StagedFileSet = kLibraryNames;

// "<AppPath>\<folder>\<name>" into a kProductPathCapacity buffer. False, with
// ERROR_PATH_NOT_FOUND when AppPath is empty and ERROR_FILENAME_EXCED_RANGE
// when the path would not fit, and nothing composed.
bool ComposeProductPath(char16_t (&path)[kProductPathCapacity], const char16_t* appPath, const char16_t* folder,
                        const char16_t* name);

// The install pass: moves every staged file over its installed copy, in the
// set's order, through the run's session. False when any failed, with the
// last error of the first failure in that order.
bool ReplaceStagedFiles(DWORD* rebootRequired, HolderSession& holders);
// The uninstall pass: deletes every installed file of the set under appPath.
void DeleteInstalledFiles(const char16_t* appPath, DWORD* rebootRequired, HolderSession& holders);
