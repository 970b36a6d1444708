// The product's libraries, staged in "temp" under AppPath and installed in
// "program", and the install pass that moves them.
#pragma once

#include "common/product_layout.h"
#include "files/product_folders.h"
#include "files/robust_file.h"
#include "platform/win.h"

inline constexpr int kStagedFileCount = kLibraryCount;
inline constexpr const auto& StagedFileSet = kLibraryNames;

// Every library of the set is staged in "temp" as a plain file:
// ERROR_SUCCESS, or the error of the first that is not.
DWORD CheckStagedSet(const ProductFolders& folders);

// The install pass, whole or not at all: the libraries' holders shut down
// through the run's session; each installed library renamed aside and the
// staged one moved in, in the set's order; the aside copies deleted once all
// are in place. A library that an application which could not be shut down
// keeps loaded is renamed and replaced all the same (that application runs
// the old one until it ends); one it keeps open, unrenamable, makes the whole
// set wait for the restart. Any failure puts everything back as it was, the
// staged files in "temp" included, and returns false with its error. Each
// path is composed from the folders as checked and held.
bool ReplaceStagedFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders);
// The uninstall pass: deletes every installed file of the set in the held
// "program" folder, and the aside copies that earlier runs left.
void DeleteInstalledFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders);
