// While an upgrade is under way, each installed library it replaces is kept
// in "program" under an aside name until the new set is whole, so that a run
// that cannot finish puts the old set back, and a library that a running
// application has loaded can be renamed out of the way of the new one (a
// mapped image may change its name, not its content). The name,
// "<library>.<run id>.aside", is one no search for a library's own name
// finds; the run id makes it the run's own, so that a deletion one run leaves
// for the restart can never hit a copy another run still needs. A later run
// recognises the copies that were left: ones a run cut off never got to put
// back, and ones that an application kept loaded.
#pragma once

#include <string>

#include "common/product_layout.h"
#include "files/product_folders.h"
#include "platform/win.h"

// "<library>.<8 hex digits>.aside", NUL included.
inline constexpr int kAsideNameCapacity =
    static_cast<int>(std::char_traits<char16_t>::length(kLongestLibraryName)) + 16;
// Aside copies of earlier runs one run handles; any more wait for a later run.
inline constexpr int kAsideCopyCapacity = 32;

// Eight lowercase hexadecimal digits that no other run shares.
void NewRunId(char16_t (&runId)[9]);
void ComposeAsideName(const char16_t* library, const char16_t* runId, char16_t (&name)[kAsideNameCapacity]);

struct AsideCopy {
  int library = -1;  // its index in kLibraryNames
  char16_t name[kAsideNameCapacity] = {};
};

// The aside copies of the libraries in the held "program" folder, by name
// only (links among them included: the caller checks each before use).
int FindAsideCopies(const ProductFolders& folders, AsideCopy (&found)[kAsideCopyCapacity]);

// What is left of the aside copies of earlier runs, before an install
// changes anything else: a copy whose library is missing goes back under its
// name (a run was cut off between the two renames); any other is deleted,
// or, while an application keeps it loaded, scheduled for deletion at the
// restart where the run may schedule it, or left for a later run. Either of
// those sets *rebootRequired. A copy that is not a plain file in "program"
// is left alone.
void SettleAsideCopies(const ProductFolders& folders, DWORD* rebootRequired);

// The copy of path that can no longer be deleted now: scheduled for deletion
// at the restart where the run may, otherwise left for the next run's
// SettleAsideCopies. Sets *rebootRequired either way.
void DeleteAtRestartOrLeave(const char16_t* path, DWORD* rebootRequired);
