// The floor of one operation: the system calls that make the operation's
// changes, and nothing else: no checks but the one a held file needs, no path
// read twice, no pauses. What the tool spends beyond this is the price of its
// own logic and imports.
//
// Built once per operation (-DFLOOR_OPERATION=InstallFresh, ...), so each
// program imports only the system DLLs its own operation needs. Run from the
// tool's folder, it names the same product files the tool names.
//
// Two variants tell where the tool's extra time goes: FLOOR_WITH_TOOL_DLLS
// imports every DLL the tool imports, without calling them; FLOOR_WITH_COM
// also initialises COM around the operation, as the tool does.
#include <windows.h>
// After windows.h:
#include <restartmanager.h>
#include <rpc.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "product.h"

namespace {

using namespace bench;

constexpr int kDone = 0;
constexpr int kRestartNeeded = 3010;

[[maybe_unused]] void Notify() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSH, nullptr, nullptr); }

// The tool finds no per-machine product key to write to, so its event ID
// lands in the per-user key.
[[maybe_unused]] void WriteEventId() {
  UUID uuid;
  RPC_WSTR text = nullptr;
  if (UuidCreate(&uuid) != RPC_S_OK || UuidToStringW(&uuid, &text) != RPC_S_OK) return;
  SetText(HKEY_CURRENT_USER, kProductKey, L"EventID", reinterpret_cast<const wchar_t*>(text));
  RpcStringFreeW(&text);
}

// Every staged file to its place in the program folder.
[[maybe_unused]] void MoveStagedFiles(const wchar_t* appPath) {
  for (const wchar_t* name : kFileNames) {
    wchar_t staged[kPathCapacity];
    wchar_t installed[kPathCapacity];
    std::swprintf(staged, kPathCapacity, L"%ls\\temp\\%ls", appPath, name);
    std::swprintf(installed, kPathCapacity, L"%ls\\program\\%ls", appPath, name);
    MoveFileExW(staged, installed, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
  }
}

[[maybe_unused]] void DeleteInstalledFiles(const wchar_t* appPath) {
  for (const wchar_t* name : kFileNames) {
    wchar_t installed[kPathCapacity];
    std::swprintf(installed, kPathCapacity, L"%ls\\program\\%ls", appPath, name);
    DeleteFileW(installed);
  }
}

// Nothing installed yet: the staged files are moved in.
[[maybe_unused]] int InstallFresh() {
  wchar_t appPath[kPathCapacity];
  wchar_t folder[kPathCapacity];
  ReadAppPath(appPath);
  OwnFolder(folder);
  WriteEventId();
  Notify();
  MoveStagedFiles(appPath);
  WriteShellIntegration(HKEY_CURRENT_USER, folder);
  Notify();
  return kDone;
}

// Whether another process's open of the file refuses this access, sharing all.
[[maybe_unused]] bool Refuses(const wchar_t* path, DWORD access) {
  HANDLE file = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

// All moves of the set into the restart-time list, after what is there, in
// one write, flushed.
[[maybe_unused]] bool ScheduleAllMoves(const wchar_t (*staged)[kPathCapacity],
                                       const wchar_t (*installed)[kPathCapacity]) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return false;
  static wchar_t list[16 * 1024];
  DWORD bytes = sizeof list - 2 * sizeof(wchar_t);
  DWORD at = 0;
  if (RegQueryValueExW(key, kPendingValue, nullptr, nullptr, reinterpret_cast<BYTE*>(list), &bytes) == ERROR_SUCCESS &&
      bytes >= 2 * sizeof(wchar_t))
    at = bytes / sizeof(wchar_t) - 1;  // before the list's closing zero
  for (int i = 0; i < kFileCount; ++i) {
    at += std::swprintf(list + at, 16 * 1024 - at, L"\\??\\%ls", staged[i]) + 1;
    at += std::swprintf(list + at, 16 * 1024 - at, L"!\\??\\%ls", installed[i]) + 1;
  }
  list[at++] = L'\0';
  const bool written = RegSetValueExW(key, kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                                      at * sizeof(wchar_t)) == ERROR_SUCCESS &&
                       RegFlushKey(key) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

// An upgrade: each installed library is found free or in use before anything
// is renamed; a library in use goes through one Restart Manager session, one
// shutdown and one pause. Then each installed library is renamed aside and the
// staged one moved in, and once all are in place the aside copies are
// deleted, those still loaded by a program at the restart. A library that is
// open without delete sharing after that holds the whole set back for the
// restart. A template, so that only the held case links the Restart Manager
// in.
template <bool held>
int Upgrade() {
  wchar_t appPath[kPathCapacity];
  wchar_t folder[kPathCapacity];
  ReadAppPath(appPath);
  OwnFolder(folder);
  DeleteShellIntegration(HKEY_CURRENT_USER);
  Notify();
  static wchar_t staged[kFileCount][kPathCapacity];
  static wchar_t installed[kFileCount][kPathCapacity];
  static wchar_t aside[kFileCount][kPathCapacity];
  const unsigned long runId = GetCurrentProcessId() * 2654435761u;
  const wchar_t* inUse[kFileCount];
  int inUseCount = 0;
  for (int i = 0; i < kFileCount; ++i) {
    std::swprintf(staged[i], kPathCapacity, L"%ls\\temp\\%ls", appPath, kFileNames[i]);
    std::swprintf(installed[i], kPathCapacity, L"%ls\\program\\%ls", appPath, kFileNames[i]);
    std::swprintf(aside[i], kPathCapacity, L"%ls.%08lx.aside", installed[i], runId);
    if (Refuses(installed[i], GENERIC_WRITE | DELETE)) inUse[inUseCount++] = installed[i];
  }
  bool wholeSetWaits = false;
  [[maybe_unused]] DWORD session = 0;
  [[maybe_unused]] bool started = false;
  if constexpr (held) {
    if (inUseCount > 0) {
      wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
      started = RmStartSession(&session, 0, key) == ERROR_SUCCESS;
      if (started) {
        RmRegisterResources(session, static_cast<UINT>(inUseCount), inUse, 0, nullptr, 0, nullptr);
        RmShutdown(session, RmForceShutdown, nullptr);
      }
      Sleep(1500);
    }
    for (int i = 0; i < inUseCount; ++i)
      wholeSetWaits = wholeSetWaits || (Refuses(inUse[i], GENERIC_WRITE | DELETE) && Refuses(inUse[i], DELETE));
  }
  bool putOff = false;
  if (wholeSetWaits) {
    putOff = ScheduleAllMoves(staged, installed);
  } else {
    for (int i = 0; i < kFileCount; ++i) {
      MoveFileExW(installed[i], aside[i], 0);
      MoveFileExW(staged[i], installed[i], 0);
    }
    for (int i = 0; i < kFileCount; ++i)
      if (!DeleteFileW(aside[i])) putOff = MoveFileExW(aside[i], nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) || putOff;
  }
  WriteShellIntegration(HKEY_CURRENT_USER, folder);
  Notify();
  if constexpr (held) {
    if (started) {
      RmRestart(session, 0, nullptr);
      RmEndSession(session);
    }
  }
  return putOff ? kRestartNeeded : kDone;
}

[[maybe_unused]] int InstallOver() { return Upgrade<false>(); }
[[maybe_unused]] int InstallHeld() { return Upgrade<true>(); }

[[maybe_unused]] int Uninstall() {
  wchar_t appPath[kPathCapacity];
  ReadAppPath(appPath);
  DeleteShellIntegration(HKEY_CURRENT_USER);
  Notify();
  DeleteInstalledFiles(appPath);
  return kDone;
}

// No core library, so no shell integration to withdraw.
[[maybe_unused]] int UninstallEmpty() {
  wchar_t appPath[kPathCapacity];
  ReadAppPath(appPath);
  Notify();
  DeleteInstalledFiles(appPath);
  return kDone;
}

[[maybe_unused]] int Register() {
  wchar_t folder[kPathCapacity];
  OwnFolder(folder);
  WriteAutomationServer(HKEY_CURRENT_USER, folder);
  RegisterTypeLibrary(folder);
  return kDone;
}

[[maybe_unused]] int Unregister() {
  // The system's registration goes first, for both platforms, while it can still be found.
  UnRegisterTypeLib(kTypeLibraryId, 1, 0, 0, SYS_WIN32);
  UnRegisterTypeLib(kTypeLibraryId, 1, 0, 0, SYS_WIN64);
  DeleteAutomationServer(HKEY_CURRENT_USER);
  return kDone;
}

}  // namespace

#ifdef FLOOR_WITH_TOOL_DLLS
// One function of each DLL, so the loader maps them all; outside any
// namespace, so that nothing drops it as unused.
void* volatile toolImports[] = {
    reinterpret_cast<void*>(&SHDeleteKeyW), reinterpret_cast<void*>(&SHChangeNotify),
    reinterpret_cast<void*>(&CoInitialize), reinterpret_cast<void*>(&LoadTypeLibEx),
    reinterpret_cast<void*>(&UuidCreate),   reinterpret_cast<void*>(&RmStartSession),
};
#endif

int wmain() {
#ifdef FLOOR_WITH_COM
  CoInitialize(nullptr);
  int exitCode = FLOOR_OPERATION();
  CoUninitialize();
  return exitCode;
#else
  return FLOOR_OPERATION();
#endif
}
