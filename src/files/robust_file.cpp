#include "files/robust_file.h"

#include "common/setup_log.h"
#include "files/pending_renames.h"
#include "platform/handles.h"

namespace {

// Room for this many holders in the process list; with more, the list cannot
// be retrieved and nobody is shut down.
constexpr UINT kListedProcessCapacity = 64;

constexpr DWORD kMoveNow = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
constexpr DWORD kMoveAtRestart = MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT;

bool InUse(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

const char16_t* AppTypeName(RM_APP_TYPE type) {
  switch (type) {
    case RmMainWindow:
      return u"main window";
    case RmOtherWindow:
      return u"other window";
    case RmService:
      return u"service";
    default:
      return u"other";
  }
}

void LogHolders(const RM_PROCESS_INFO* processes, UINT count) {
  for (UINT i = 0; i < count && SetupLogOpen(); ++i) {
    const RM_PROCESS_INFO& holder = processes[i];
    // Terminated here even if the system did not.
    char16_t name[CCH_RM_MAX_APP_NAME + 1];
    int length = 0;
    for (; length < CCH_RM_MAX_APP_NAME && holder.strAppName[length] != 0; ++length)
      name[length] = static_cast<char16_t>(holder.strAppName[length]);
    name[length] = u'\0';
    Log(u"  held by \"%s\", process id %lu, type %i (%s)%s", name, holder.Process.dwProcessId,
        static_cast<int>(holder.ApplicationType), AppTypeName(holder.ApplicationType),
        holder.bRestartable ? u", restartable" : u"");
  }
}

}  // namespace

bool ReleaseFileLocks(const char16_t* path) {
  bool shutDown = false;
  {
    char16_t sessionKey[CCH_RM_SESSION_KEY + 1] = {};
    plat::RestartSession session;
    const DWORD started = session.Start(sessionKey);
    LogResult(started, u"%s: Restart Manager session", path);
    if (started != ERROR_SUCCESS) return false;

    const char16_t* files[] = {path};
    const DWORD registered = plat::RmRegisterResources(session.handle(), 1, files, 0, nullptr, 0, nullptr);
    LogResult(registered, u"%s: registered with the session", path);

    RM_PROCESS_INFO processes[kListedProcessCapacity] = {};
    UINT needed = 0;
    UINT count = 0;
    DWORD rebootReasons = 0;
    DWORD listed = plat::RmGetList(session.handle(), &needed, &count, processes, &rebootReasons);
    if (listed == ERROR_MORE_DATA) {
      count = needed < kListedProcessCapacity ? needed : kListedProcessCapacity;
      listed = plat::RmGetList(session.handle(), &needed, &count, processes, &rebootReasons);
    }
    LogResult(listed, u"%s: RmGetList, %u applications listed", path, listed == ERROR_SUCCESS ? count : 0u);
    if (listed == ERROR_SUCCESS) {
      LogHolders(processes, count);
      const DWORD shutdown = plat::RmShutdown(session.handle(), RmForceShutdown);
      LogResult(shutdown, u"%s: RmShutdown", path);
      shutDown = shutdown == ERROR_SUCCESS;
      const DWORD restarted = plat::RmRestart(session.handle(), 0);
      LogResult(restarted, u"%s: RmRestart", path);
    }
  }  // the session ends here, before the pause
  Log(u"%s: pause of %lu ms", path, kLockReleasePauseMs);
  plat::Sleep(kLockReleasePauseMs);
  return shutDown;
}

bool ReplaceFileRobust(const char16_t* staged, const char16_t* installed, DWORD* rebootRequired) {
  if (plat::MoveFileExW(staged, installed, kMoveNow)) {
    Log(u"%s: replaced by %s", installed, staged);
    return true;
  }
  LogLastError(u"%s: not replaced by %s", installed, staged);
  if (!InUse(plat::GetLastError())) return false;

  // The holders hold the installed copy, the move's target.
  ReleaseFileLocks(installed);
  if (plat::MoveFileExW(staged, installed, kMoveNow)) {
    Log(u"%s: replaced at the second attempt", installed);
    return true;
  }
  LogLastError(u"%s: second attempt failed", installed);

  if (!PreparePendingListForAppend() || !plat::MoveFileExW(staged, installed, kMoveAtRestart)) {
    LogLastError(u"%s: replacement at the next restart not scheduled", installed);
    return false;
  }
  Log(u"%s: scheduled to be replaced by %s at the next restart", installed, staged);
  *rebootRequired = 1;
  return true;
}

bool DeleteFileRobust(const char16_t* path, DWORD* rebootRequired) {
  if (plat::DeleteFileW(path)) {
    Log(u"%s: deleted", path);
    return true;
  }
  DWORD error = plat::GetLastError();
  LogResult(error, u"%s: not deleted", path);
  // A file that is not there needs no session, no pause and no restart.
  if (error == ERROR_FILE_NOT_FOUND) return true;
  if (!InUse(error)) return false;

  ReleaseFileLocks(path);
  if (plat::DeleteFileW(path)) {
    Log(u"%s: deleted at the second attempt", path);
    return true;
  }
  LogLastError(u"%s: second attempt failed", path);
  if (plat::GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // its holder took it with it

  if (PreparePendingListForAppend() && plat::MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    Log(u"%s: scheduled to be deleted at the next restart", path);
    *rebootRequired = 1;
    return true;
  }
  LogLastError(u"%s: deletion at the next restart not scheduled", path);
  return plat::GetLastError() == ERROR_FILE_NOT_FOUND;
}
