#include "files/robust_file.h"

#include "common/setup_log.h"
#include "files/pending_renames.h"

namespace {

// Room for this many holders in the process list; with more, the list cannot
// be retrieved and nobody is shut down.
constexpr UINT kListedProcessCapacity = 64;

constexpr DWORD kMoveNow = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
constexpr DWORD kMoveAtRestart = MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT;

const char16_t* AppTypeName(RM_APP_TYPE type) {
  switch (type) {
    case RmMainWindow:
      return u"main window";
    case RmOtherWindow:
      return u"other window";
    case RmService:
      return u"service";
    case RmExplorer:
      return u"explorer";
    case RmConsole:
      return u"console";
    case RmCritical:
      return u"needs a restart of the system";
    default:
      return u"other";
  }
}

void LogHolder(const RM_PROCESS_INFO& holder) {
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

// What RmGetList told of a session's holders.
struct HolderList {
  bool listed = false;
  UINT count = 0;
  UINT restartable = 0;      // registered for restart
  bool needsReboot = false;  // a holder that only a restart of the system ends
};

// The fixed list, asked for a second time with room for as many holders as
// needed, up to its capacity.
HolderList ListHolders(DWORD session) {
  RM_PROCESS_INFO processes[kListedProcessCapacity] = {};
  UINT needed = 0;
  UINT count = 0;
  DWORD rebootReasons = 0;
  DWORD listed = plat::RmGetList(session, &needed, &count, processes, &rebootReasons);
  if (listed == ERROR_MORE_DATA) {
    count = needed < kListedProcessCapacity ? needed : kListedProcessCapacity;
    listed = plat::RmGetList(session, &needed, &count, processes, &rebootReasons);
  }
  HolderList list;
  list.listed = listed == ERROR_SUCCESS;
  if (!list.listed) {
    LogResult(listed, u"RmGetList: %u applications need shutting down", needed);
    return list;
  }
  list.count = count;
  list.needsReboot = rebootReasons != RmRebootReasonNone;
  LogResult(listed, u"RmGetList: %u applications listed, reboot reasons 0x%lX", count, rebootReasons);
  for (UINT i = 0; i < count; ++i) {
    LogHolder(processes[i]);
    if (processes[i].ApplicationType == RmCritical) list.needsReboot = true;
    if (processes[i].bRestartable) ++list.restartable;
  }
  return list;
}

// Whether a holder that only a restart of the system ends holds this file;
// asked of a session of its own. A file whose holders cannot be listed counts
// as kept.
bool KeptUntilRestart(const char16_t* path) {
  char16_t sessionKey[CCH_RM_SESSION_KEY + 1] = {};
  plat::RestartSession probe;
  const DWORD started = probe.Start(sessionKey);
  LogResult(started, u"%s: Restart Manager session of its own", path);
  if (started != ERROR_SUCCESS) return true;
  const char16_t* files[] = {path};
  LogResult(plat::RmRegisterResources(probe.handle(), 1, files, 0, nullptr, 0, nullptr), u"%s: registered", path);
  const HolderList list = ListHolders(probe.handle());
  return !list.listed || list.needsReboot;
}

// The restart-time fallback of a file still held at its second attempt.
void ScheduleForRestart(PassFile& file, DWORD* rebootRequired) {
  // Nothing goes into a list that the system would read otherwise than the
  // entry is written: the file then fails.
  if (!PreparePendingListForAppend()) {
    file.error = plat::GetLastError();
    LogLastError(file.staged != nullptr ? u"%s: replacement at the next restart not scheduled"
                                        : u"%s: deletion at the next restart not scheduled",
                 file.installed);
    return;
  }
  if (file.staged != nullptr) {
    if (!plat::MoveFileExW(file.staged, file.installed, kMoveAtRestart)) {
      file.error = plat::GetLastError();
      LogLastError(u"%s: replacement at the next restart not scheduled", file.installed);
      return;
    }
    Log(u"%s: scheduled to be replaced by %s at the next restart", file.installed, file.staged);
  } else {
    if (!plat::MoveFileExW(file.installed, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      file.error = plat::GetLastError();
      LogLastError(u"%s: deletion at the next restart not scheduled", file.installed);
      file.result = file.error == ERROR_FILE_NOT_FOUND;
      return;
    }
    Log(u"%s: scheduled to be deleted at the next restart", file.installed);
  }
  *rebootRequired = 1;
  file.result = true;
}

void FirstAttempt(PassFile& file) {
  const bool replacing = file.staged != nullptr;
  if (replacing ? plat::MoveFileExW(file.staged, file.installed, kMoveNow) : plat::DeleteFileW(file.installed)) {
    if (replacing)
      Log(u"%s: replaced by %s", file.installed, file.staged);
    else
      Log(u"%s: deleted", file.installed);
    file.result = true;
    return;
  }
  file.error = plat::GetLastError();
  if (replacing)
    LogResult(file.error, u"%s: not replaced by %s", file.installed, file.staged);
  else
    LogResult(file.error, u"%s: not deleted", file.installed);
  // A file that is not there needs no session, no pause and no restart.
  if (!replacing && file.error == ERROR_FILE_NOT_FOUND) file.result = true;
  file.inUse = IsInUseError(file.error);
}

void SecondAttempt(PassFile& file, DWORD* rebootRequired) {
  const bool replacing = file.staged != nullptr;
  if (replacing ? plat::MoveFileExW(file.staged, file.installed, kMoveNow) : plat::DeleteFileW(file.installed)) {
    Log(replacing ? u"%s: replaced at the second attempt" : u"%s: deleted at the second attempt", file.installed);
    file.result = true;
    file.error = ERROR_SUCCESS;
    return;
  }
  file.error = plat::GetLastError();
  LogResult(file.error, u"%s: second attempt failed", file.installed);
  if (!replacing && file.error == ERROR_FILE_NOT_FOUND) {  // its holder took it with it
    file.result = true;
    return;
  }
  ScheduleForRestart(file, rebootRequired);
}

}  // namespace

bool HolderSession::ShutDown(const char16_t* const* paths, int count, const char16_t* what) {
  char16_t sessionKey[CCH_RM_SESSION_KEY + 1] = {};
  const DWORD started = session_.Start(sessionKey);
  LogResult(started, u"Restart Manager session for %s", what);
  if (started != ERROR_SUCCESS) return false;
  for (int i = 0; i < count; ++i) Log(u"registered with the session: %s", paths[i]);
  LogResult(plat::RmRegisterResources(session_.handle(), static_cast<UINT>(count), const_cast<const char16_t**>(paths),
                                      0, nullptr, 0, nullptr),
            u"RmRegisterResources: %i files", count);
  const HolderList list = ListHolders(session_.handle());
  if (!list.listed) return true;
  listed_ = list.count;
  restartable_ = list.restartable;
  const DWORD shutdown = plat::RmShutdown(session_.handle(), RmForceShutdown);
  shutdownCalled_ = true;
  LogResult(shutdown, u"RmShutdown");
  return shutdown != ERROR_FAIL_NOACTION_REBOOT;
}

void HolderSession::ShutDownHolders(const char16_t* const* runPaths, int runCount, const char16_t* const* inUse,
                                    int inUseCount) {
  if (tried_ || inUseCount == 0) return;
  tried_ = true;
  // Every file of the run that exists, so that one list names every holder;
  // the Restart Manager takes files only, and a missing file has no holder.
  const char16_t* registered[kPassFileCapacity];
  int count = 0;
  for (int i = 0; i < runCount && count < kPassFileCapacity; ++i) {
    const DWORD attributes = plat::GetFileAttributesW(runPaths[i]);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      registered[count++] = runPaths[i];
  }
  if (count == 0) return;

  if (ShutDown(registered, count, u"the run's files") || !session_.started()) {
    if (session_.started()) Pause();
    return;
  }
  // Nothing was shut down, because some holder ends only with a restart of
  // the system. The files it does not hold can still be freed: their holders
  // are shut down in a second session, which leaves that holder out.
  shutdownCalled_ = false;
  session_.End();
  const char16_t* freeable[kPassFileCapacity];
  int freeableCount = 0;
  for (int i = 0; i < inUseCount && freeableCount < kPassFileCapacity; ++i)
    if (!KeptUntilRestart(inUse[i])) freeable[freeableCount++] = inUse[i];
  Log(u"files in use that no such application holds: %i of %i", freeableCount, inUseCount);
  if (freeableCount != 0) ShutDown(freeable, freeableCount, u"the files that can be freed");
  Pause();
}

void HolderSession::Pause() {
  // The applications that were shut down let go of their files.
  Log(u"pause of %lu ms", kLockReleasePauseMs);
  plat::Sleep(kLockReleasePauseMs);
}

void HolderSession::RestartApplications(const char16_t* leftOut) {
  if (!session_.started()) return;
  if (shutdownCalled_) {
    if (leftOut != nullptr)
      LogResult(plat::RmAddFilter(session_.handle(), leftOut, nullptr, nullptr, RmNoRestart),
                u"RmAddFilter: %s is not started again", leftOut);
    LogResult(plat::RmRestart(session_.handle(), 0),
              u"RmRestart: %u of the %u applications listed are registered for restart", restartable_, listed_);
  }
  session_.End();
}

void RunRobustPass(PassFile* files, int count, HolderSession& holders, DWORD* rebootRequired) {
  const char16_t* runPaths[kPassFileCapacity];
  const char16_t* inUse[kPassFileCapacity];
  int inUseCount = 0;
  for (int i = 0; i < count && i < kPassFileCapacity; ++i) {
    FirstAttempt(files[i]);
    runPaths[i] = files[i].installed;
    // The holders hold the installed copy, a move's target.
    if (files[i].inUse) inUse[inUseCount++] = files[i].installed;
  }
  if (inUseCount == 0) return;

  holders.ShutDownHolders(runPaths, count < kPassFileCapacity ? count : kPassFileCapacity, inUse, inUseCount);
  for (int i = 0; i < count && i < kPassFileCapacity; ++i)
    if (files[i].inUse) SecondAttempt(files[i], rebootRequired);
}

bool ReplaceFileRobust(const char16_t* staged, const char16_t* installed, DWORD* rebootRequired) {
  PassFile file{staged, installed};
  HolderSession holders;
  RunRobustPass(&file, 1, holders, rebootRequired);
  holders.RestartApplications(nullptr);
  if (!file.result) plat::SetLastError(file.error);
  return file.result;
}

bool DeleteFileRobust(const char16_t* path, DWORD* rebootRequired) {
  PassFile file{nullptr, path};
  HolderSession holders;
  RunRobustPass(&file, 1, holders, rebootRequired);
  holders.RestartApplications(nullptr);
  if (!file.result) plat::SetLastError(file.error);
  return file.result;
}
