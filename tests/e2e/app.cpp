// A running application that holds libraries, for the tests' own Restart
// Manager (fixtures/rstrtmgr.cpp), which lists, ends and starts it again.
//
//   app.exe start NAME KIND [--load] FILE...  starts "app.exe run ..." in the
//                                             background and ends once it
//                                             holds its files and has
//                                             announced itself
//   app.exe run NAME KIND [--load] FILE...    the application itself; runs
//                                             until ended
//
// KIND is "restartable" (registered for restart), "closable" (may be shut
// down, not registered for restart) or "reboot" (only a restart of the system
// ends it). At every start the application takes each FILE that exists and
// appends what it got to C:\e2e\apps\NAME.loaded (a "start" line, then
// "FILE=..." each), then announces itself in C:\e2e\apps\<process id>.txt
// (announcement.h), naming only the files it holds:
//
// - by default it opens the file as a program opens a data file, sharing it
//   for reading only (nobody may replace, rename or delete it), and records
//   the first line of its content;
// - with --load it loads the file as a library (LoadLibraryW: a mapped image,
//   which others may rename but not delete, move over or write), and records
//   the version that the library itself reports (fixtures/library.cpp).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "announcement.h"
#include "library_version.h"

namespace {

using announcement::AppendUtf8;

// The first line of the file's content, at most 127 bytes.
void FirstLine(HANDLE file, wchar_t* line, int capacity) {
  char bytes[128] = {};
  DWORD read = 0;
  ReadFile(file, bytes, sizeof bytes - 1, &read, nullptr);
  for (DWORD i = 0; i < read; ++i)
    if (bytes[i] == '\r' || bytes[i] == '\n') bytes[i] = '\0';
  MultiByteToWideChar(CP_UTF8, 0, bytes, -1, line, capacity);
}

// Opens the file for reading, shared for reading only, and reads its first
// line; the handle is never closed, so the file stays held until the process
// ends.
bool HoldOpen(const wchar_t* path, wchar_t* what, int capacity) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FirstLine(file, what, capacity);
  return true;
}

// Loads the file as a library, for as long as the process runs, and reads the
// version it reports from its own mapped image.
bool HoldLoaded(const wchar_t* path, wchar_t* what, int capacity) {
  HMODULE library = LoadLibraryW(path);
  if (library == nullptr) return false;
  const auto* text = reinterpret_cast<const char*>(GetProcAddress(library, "corv_e2e_version"));
  char version[library_version::kCapacity] = "(no version)";
  if (const char* found = text != nullptr ? library_version::Find(text, library_version::kCapacity) : nullptr) {
    std::memcpy(version, found, library_version::kCapacity - library_version::kMarkerLength);
    version[library_version::kCapacity - library_version::kMarkerLength - 1] = '\0';
  }
  MultiByteToWideChar(CP_UTF8, 0, version, -1, what, capacity);
  return true;
}

int Run(int count, wchar_t** args) {
  const wchar_t* name = args[0];
  CreateDirectoryW(announcement::kAppsFolder, nullptr);
  wchar_t loadedName[MAX_PATH];
  std::swprintf(loadedName, MAX_PATH, L"%ls.loaded", name);
  wchar_t path[MAX_PATH];
  announcement::PathOf(loadedName, path);
  HANDLE loaded = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  AppendUtf8(loaded, L"start\n");
  // Only what it holds is announced: a file missing at its start is not its.
  const bool load = std::wcscmp(args[2], L"--load") == 0;
  const wchar_t* held[64] = {};
  int heldCount = 0;
  for (int i = load ? 3 : 2; i < count && heldCount < 64; ++i) {
    wchar_t what[128];
    if (!(load ? HoldLoaded(args[i], what, 128) : HoldOpen(args[i], what, 128))) continue;
    held[heldCount++] = args[i];
    wchar_t entry[MAX_PATH + 160];
    std::swprintf(entry, MAX_PATH + 160, L"%ls=%ls\n", args[i], what);
    AppendUtf8(loaded, entry);
  }
  CloseHandle(loaded);

  if (!announcement::Announce(args[1], name, held, heldCount)) return 1;
  for (;;) Sleep(INFINITE);
}

int Start(int count, wchar_t** args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  static wchar_t commandLine[16 * MAX_PATH];
  int at = std::swprintf(commandLine, 16 * MAX_PATH, L"\"%ls\" run", self);
  for (int i = 0; i < count && at > 0; ++i)
    at += std::swprintf(commandLine + at, 16 * MAX_PATH - at, L" \"%ls\"", args[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    std::fwprintf(stderr, L"app: cannot start %ls (error %lu)\n", args[0], GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  const bool announced = announcement::AwaitAnnouncement(process);
  CloseHandle(process.hProcess);
  if (!announced) std::fwprintf(stderr, L"app: %ls did not announce itself\n", args[0]);
  return announced ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 5 && std::wcscmp(argv[1], L"run") == 0) return Run(argc - 2, argv + 2);
  if (argc >= 5 && std::wcscmp(argv[1], L"start") == 0) return Start(argc - 2, argv + 2);
  std::fputws(L"usage: app start|run NAME restartable|closable|reboot [--load] FILE...\n", stderr);
  return 2;
}
