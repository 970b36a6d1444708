// The product's libraries, staged in "temp" under AppPath and installed in
// "program", and the install pass that moves them.
#pragma once

#include "common/product_layout.h"
#include "files/product_folders.h"
#include "files/robust_file.h"
#include "platform/win.h"

inline constexpr int kStagedFileCount = kLibraryCount;
inline constexpr const auto& StagedFileSet = kLibraryNames;

// The install pass: moves every staged file over its installed copy, in the
// set's order, through the run's session, each path composed from the
// folders as checked and held. False when any failed, with the last error
// of the first failure in that order.
bool ReplaceStagedFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders);
// The uninstall pass: deletes every installed file of the set in the held
// "program" folder.
void DeleteInstalledFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders);
