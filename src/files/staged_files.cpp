#include "files/staged_files.h"

#include "common/final_path.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "files/aside_copies.h"
#include "files/pending_renames.h"
#include "platform/api.h"
#include "platform/handles.h"

namespace {

// How an installed library stands before the upgrade touches it.
enum class Use {
  Absent,
  Free,    // nobody holds it
  InUse,   // someone holds it: its holders go through the Restart Manager first
  Loaded,  // an application that could not be shut down has it loaded: it can be renamed, not replaced
  Locked,  // open without sharing deletion: it can be neither renamed nor replaced now
};

struct Library {
  const char16_t* name = nullptr;
  char16_t installed[kFinalPathCapacity];
  char16_t staged[kFinalPathCapacity];
  char16_t aside[kFinalPathCapacity];
  Use use = Use::Absent;
  bool setAside = false;  // the installed copy is under the aside name
  bool placed = false;    // the staged copy is under the installed name
};

// Opening for writing and deletion, sharing everything, is refused for any
// file that someone holds; opening for deletion alone then tells a loaded
// library (which allows it) from a file opened without sharing deletion.
// ERROR_SUCCESS, or an error other than a file in use.
DWORD Probe(Library& library, bool afterShutdown) {
  plat::UniqueFile forWriting(
      plat::CreateFileW(library.installed, GENERIC_WRITE | DELETE, kShareAll, OPEN_EXISTING, 0));
  if (forWriting) {
    library.use = Use::Free;
    return ERROR_SUCCESS;
  }
  const DWORD error = plat::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) {
    library.use = Use::Absent;
    return ERROR_SUCCESS;
  }
  if (!IsInUseError(error)) return error;
  // A folder in a library's place is refused like this, by everyone: no
  // library can be put there.
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = plat::GetFileAttributesW(library.installed);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return error;
  }
  library.use = Use::InUse;
  if (!afterShutdown) return ERROR_SUCCESS;
  plat::UniqueFile forDeletion(plat::CreateFileW(library.installed, DELETE, kShareAll, OPEN_EXISTING, 0));
  library.use = forDeletion ? Use::Loaded : Use::Locked;
  Log(library.use == Use::Loaded ? u"%s: loaded by an application that was not shut down: renamed aside"
                                 : u"%s: held open by an application that was not shut down: cannot be renamed",
      library.installed);
  return ERROR_SUCCESS;
}

// Before anything is renamed, every library held goes through the
// Restart Manager: renaming must not step around a holder that can be shut
// down, which would then run a mix of old and new libraries.
DWORD ProbeAndFreeLibraries(Library (&set)[kStagedFileCount], HolderSession& holders) {
  const char16_t* existing[kStagedFileCount];
  const char16_t* inUse[kStagedFileCount];
  int existingCount = 0;
  int inUseCount = 0;
  for (Library& library : set) {
    if (DWORD error = Probe(library, false); error != ERROR_SUCCESS) {
      LogResult(error, u"%s: cannot be looked at", library.installed);
      return error;
    }
    if (library.use != Use::Absent) existing[existingCount++] = library.installed;
    if (library.use == Use::InUse) inUse[inUseCount++] = library.installed;
  }
  if (inUseCount == 0) return ERROR_SUCCESS;
  Log(u"%i of the libraries in use", inUseCount);
  holders.ShutDownHolders(existing, existingCount, inUse, inUseCount);
  for (Library& library : set) {
    if (library.use != Use::InUse) continue;
    if (DWORD error = Probe(library, true); error != ERROR_SUCCESS) {
      LogResult(error, u"%s: cannot be looked at", library.installed);
      return error;
    }
  }
  return ERROR_SUCCESS;
}

// Undoes the pass from the last library it changed to the first: each new
// library back to "temp", each old one back under its name.
void RollBack(Library (&set)[kStagedFileCount], const Library& failed, DWORD error) {
  Log(u"rolled back: %s %lu", failed.name, error);
  for (int i = kStagedFileCount - 1; i >= 0; --i) {
    Library& library = set[i];
    if (library.placed) {
      if (plat::MoveFileExW(library.installed, library.staged, 0))
        library.placed = false;
      else
        LogLastError(u"%s: not moved back to %s", library.installed, library.staged);
    }
    if (library.setAside && !library.placed) {
      if (plat::MoveFileExW(library.aside, library.installed, 0))
        library.setAside = false;
      else
        LogLastError(u"%s: not put back as %s", library.aside, library.installed);
    }
  }
  PutBackWithdrawnOperations();
}

// One of the pass's renames, logged as "<installed>: <done> <other>". When
// it fails the pass is rolled back, and its error is the last error.
bool RenameOrRollBack(Library (&set)[kStagedFileCount], const Library& library, const char16_t* from,
                      const char16_t* to, DWORD flags, const char16_t* done, const char16_t* other) {
  if (plat::MoveFileExW(from, to, flags)) {
    Log(u"%s: %s %s", library.installed, done, other);
    return true;
  }
  const DWORD error = plat::GetLastError();
  LogResult(error, u"%s: not %s %s", library.installed, done, other);
  RollBack(set, library, error);
  plat::SetLastError(error);
  return false;
}

// Each old library aside, then the new one in under its name: a library no
// one holds is absent under its name only between those two renames. The
// old ones go once all 13 new ones are in place.
bool Exchange(Library (&set)[kStagedFileCount], DWORD* rebootRequired) {
  for (Library& library : set) {
    if (library.use != Use::Absent) {
      if (!RenameOrRollBack(set, library, library.installed, library.aside, 0, u"renamed aside to", library.aside))
        return false;
      library.setAside = true;
    }
    if (!RenameOrRollBack(set, library, library.staged, library.installed, MOVEFILE_COPY_ALLOWED, u"moved in from",
                          library.staged))
      return false;
    library.placed = true;
  }
  Log(u"%i in place", kStagedFileCount);
  for (Library& library : set) {
    if (!library.setAside) continue;
    if (plat::DeleteFileW(library.aside)) {
      Log(u"%s: deleted", library.aside);
      continue;
    }
    LogLastError(u"%s: not deleted", library.aside);
    // The application that has it loaded runs it until it ends.
    DeleteAtRestartOrLeave(library.aside, rebootRequired);
  }
  return true;
}

// A library that can be neither replaced nor renamed now: the whole set
// changes at the restart, and until then the whole old set stays.
bool ReplaceWholeSetAtRestart(Library (&set)[kStagedFileCount], DWORD* rebootRequired) {
  const char16_t* sources[kStagedFileCount];
  const char16_t* targets[kStagedFileCount];
  for (int i = 0; i < kStagedFileCount; ++i) {
    sources[i] = set[i].staged;
    targets[i] = set[i].installed;
  }
  const DWORD error = ScheduleMovesAtRestart(sources, targets, kStagedFileCount);
  if (error != ERROR_SUCCESS) {
    LogResult(error, u"the %i libraries not scheduled to be replaced at the next restart", kStagedFileCount);
    PutBackWithdrawnOperations();
    plat::SetLastError(error);
    return false;
  }
  Log(u"the %i libraries are replaced at the next restart: one is held open by an application that was not "
      u"shut down",
      kStagedFileCount);
  *rebootRequired = 1;
  return true;
}

}  // namespace

DWORD CheckStagedSet(const ProductFolders& folders) {
  for (const char16_t* name : StagedFileSet) {
    char16_t staged[kFinalPathCapacity];
    if (!folders.Compose(ProductFolder::Temp, name, staged)) return plat::GetLastError();
    const DWORD attributes = plat::GetFileAttributesW(staged);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = plat::GetLastError();
      LogResult(error, u"%s: not staged", staged);
      return error;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      Log(u"%s: not a plain file", staged);
      return ERROR_FILE_NOT_FOUND;
    }
    // One that another program holds open without sharing deletion cannot be
    // moved: found now, nobody is shut down for a pass that could not finish.
    plat::UniqueFile movable(plat::CreateFileW(staged, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!movable) {
      const DWORD error = plat::GetLastError();
      LogResult(error, u"%s: cannot be moved", staged);
      return error;
    }
  }
  return ERROR_SUCCESS;
}

bool ReplaceStagedFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders) {
  Library set[kStagedFileCount];
  char16_t runId[9];
  NewRunId(runId);
  for (int i = 0; i < kStagedFileCount; ++i) {
    Library& library = set[i];
    library.name = StagedFileSet[i];
    char16_t asideName[kAsideNameCapacity];
    ComposeAsideName(library.name, runId, asideName);
    if (!folders.Compose(ProductFolder::Program, library.name, library.installed) ||
        !folders.Compose(ProductFolder::Temp, library.name, library.staged) ||
        !folders.Compose(ProductFolder::Program, asideName, library.aside)) {
      LogLastError(u"%s: no path for it under AppPath", library.name);
      return false;
    }
  }

  SettleAsideCopies(folders, rebootRequired);
  // What an earlier run left pending for these files would undo the new set
  // at the restart.
  const char16_t* installed[kStagedFileCount];
  for (int i = 0; i < kStagedFileCount; ++i) installed[i] = set[i].installed;
  WithdrawPendingOperationsOn(installed, kStagedFileCount);

  if (DWORD error = ProbeAndFreeLibraries(set, holders); error != ERROR_SUCCESS) {
    PutBackWithdrawnOperations();
    plat::SetLastError(error);
    return false;
  }
  bool loadedAside = false;
  for (const Library& library : set) {
    if (library.use == Use::Locked) return ReplaceWholeSetAtRestart(set, rebootRequired);
    loadedAside = loadedAside || library.use == Use::Loaded;
  }
  if (!Exchange(set, rebootRequired)) return false;
  if (loadedAside) Log(u"an application that could not be shut down runs the old libraries until it ends");
  return true;
}

void DeleteInstalledFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders) {
  static_assert(kStagedFileCount + kAsideCopyCapacity <= kPassFileCapacity, "a pass takes every file it is given");
  char16_t paths[kStagedFileCount + kAsideCopyCapacity][kFinalPathCapacity];
  PassFile files[kStagedFileCount + kAsideCopyCapacity];
  int count = 0;
  for (const char16_t* name : StagedFileSet) {
    if (!folders.Compose(ProductFolder::Program, name, paths[count])) continue;
    files[count].installed = paths[count];
    ++count;
  }
  // What an earlier run left pending for these files would undo this deletion at the restart.
  const char16_t* installed[kStagedFileCount];
  for (int i = 0; i < count; ++i) installed[i] = paths[i];
  WithdrawPendingOperationsOn(installed, count);
  // Aside copies that earlier runs left go with the libraries.
  AsideCopy found[kAsideCopyCapacity];
  const int asideCount = FindAsideCopies(folders, found);
  for (int i = 0; i < asideCount; ++i) {
    if (folders.CheckFile(ProductFolder::Program, found[i].name) != ERROR_SUCCESS ||
        !folders.Compose(ProductFolder::Program, found[i].name, paths[count]))
      continue;
    files[count].installed = paths[count];
    ++count;
  }
  RunRobustPass(files, count, holders, rebootRequired);
}
