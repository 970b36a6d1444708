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

// Every staged file over its installed copy; the installed paths of those in
// use go to held, and their count is returned.
int MoveStagedFiles(const wchar_t* appPath, wchar_t (*staged)[kPathCapacity], wchar_t (*installed)[kPathCapacity],
                    const wchar_t** held) {
  int heldCount = 0;
  for (int i = 0; i < kFileCount; ++i) {
    std::swprintf(staged[i], kPathCapacity, L"%ls\\temp\\%ls", appPath, kFileNames[i]);
    std::swprintf(installed[i], kPathCapacity, L"%ls\\program\\%ls", appPath, kFileNames[i]);
    if (!MoveFileExW(staged[i], installed[i], MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
      held[heldCount++] = installed[i];
  }
  return heldCount;
}

[[maybe_unused]] void DeleteInstalledFiles(const wchar_t* appPath) {
  for (const wchar_t* name : kFileNames) {
    wchar_t installed[kPathCapacity];
    std::swprintf(installed, kPathCapacity, L"%ls\\program\\%ls", appPath, name);
    DeleteFileW(installed);
  }
}

// A template, so that only the held case links the Restart Manager in.
template <bool held>
int Install(bool fresh) {
  wchar_t appPath[kPathCapacity];
  wchar_t folder[kPathCapacity];
  ReadAppPath(appPath);
  OwnFolder(folder);
  if (fresh)
    WriteEventId();
  else
    DeleteShellIntegration(HKEY_CURRENT_USER);
  Notify();
  static wchar_t staged[kFileCount][kPathCapacity];
  static wchar_t installed[kFileCount][kPathCapacity];
  const wchar_t* inUse[kFileCount];
  const int inUseCount = MoveStagedFiles(appPath, staged, installed, inUse);
  bool putOff = false;
  [[maybe_unused]] DWORD session = 0;
  [[maybe_unused]] bool started = false;
  if constexpr (held) {
    // One session for the files in use, one shutdown, one pause, the second
    // moves; the restart once the shell integration is written.
    if (inUseCount > 0) {
      wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
      started = RmStartSession(&session, 0, key) == ERROR_SUCCESS;
      if (started) {
        RmRegisterResources(session, static_cast<UINT>(inUseCount), inUse, 0, nullptr, 0, nullptr);
        RmShutdown(session, RmForceShutdown, nullptr);
      }
      Sleep(1500);
    }
    for (int i = 0; i < inUseCount; ++i) {
      const int at = static_cast<int>((inUse[i] - installed[0]) / kPathCapacity);
      if (MoveFileExW(staged[at], installed[at], MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) continue;
      putOff =
          MoveFileExW(staged[at], installed[at], MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT) || putOff;
    }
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

[[maybe_unused]] int InstallFresh() { return Install<false>(true); }
[[maybe_unused]] int InstallOver() { return Install<false>(false); }
[[maybe_unused]] int InstallHeld() { return Install<true>(false); }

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
