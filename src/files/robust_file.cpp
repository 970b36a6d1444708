#include "files/robust_file.h"

#include "files/pending_renames.h"
#include "platform/handles.h"

namespace {

// Room for this many holders in the process list; with more, the list cannot
// be retrieved and nobody is shut down.
constexpr UINT kListedProcessCapacity = 64;

constexpr DWORD kMoveNow = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
constexpr DWORD kMoveAtRestart = MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT;

bool InUse(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

}  // namespace

bool ReleaseFileLocks(const char16_t* path) {
  bool shutDown = false;
  {
    char16_t sessionKey[CCH_RM_SESSION_KEY + 1] = {};
    plat::RestartSession session;
    if (session.Start(sessionKey) != ERROR_SUCCESS) return false;

    const char16_t* files[] = {path};
    plat::RmRegisterResources(session.handle(), 1, files, 0, nullptr, 0, nullptr);

    RM_PROCESS_INFO processes[kListedProcessCapacity] = {};
    UINT needed = 0;
    UINT count = 0;
    DWORD rebootReasons = 0;
    DWORD listed = plat::RmGetList(session.handle(), &needed, &count, processes, &rebootReasons);
    if (listed == ERROR_MORE_DATA) {
      count = needed < kListedProcessCapacity ? needed : kListedProcessCapacity;
      listed = plat::RmGetList(session.handle(), &needed, &count, processes, &rebootReasons);
    }
    if (listed == ERROR_SUCCESS) {
      shutDown = plat::RmShutdown(session.handle(), RmForceShutdown) == ERROR_SUCCESS;
      plat::RmRestart(session.handle(), 0);
    }
  }  // the session ends here, before the pause
  plat::Sleep(kLockReleasePauseMs);
  return shutDown;
}

bool ReplaceFileRobust(const char16_t* staged, const char16_t* installed, DWORD* rebootRequired) {
  if (plat::MoveFileExW(staged, installed, kMoveNow)) return true;
  if (!InUse(plat::GetLastError())) return false;

  // The holders hold the installed copy, the move's target.
  ReleaseFileLocks(installed);
  if (plat::MoveFileExW(staged, installed, kMoveNow)) return true;

  TerminatePendingList();
  if (!plat::MoveFileExW(staged, installed, kMoveAtRestart)) return false;
  *rebootRequired = 1;
  return true;
}

bool DeleteFileRobust(const char16_t* path, DWORD* rebootRequired) {
  if (plat::DeleteFileW(path)) return true;
  DWORD error = plat::GetLastError();
  // A file that is not there needs no session, no pause and no restart.
  if (error == ERROR_FILE_NOT_FOUND) return true;
  if (!InUse(error)) return false;

  ReleaseFileLocks(path);
  if (plat::DeleteFileW(path)) return true;
  if (plat::GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // its holder took it with it

  TerminatePendingList();
  if (plat::MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    *rebootRequired = 1;
    return true;
  }
  return plat::GetLastError() == ERROR_FILE_NOT_FOUND;
}
