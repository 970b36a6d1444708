// How a test program that holds files tells the tests' own Restart Manager
// (fixtures/rstrtmgr.cpp) about itself. Each such program, once it holds its
// files, writes C:\e2e\apps\<process id>.txt in UTF-8, one item a line: its
// kind ("restartable", "closable" or "reboot"), its name, its executable, its
// command line, then every file it holds. The file appears whole: it is
// written aside and then renamed. The Restart Manager deletes it when it ends
// the program. Shared by the test application (app.cpp) and the benchmark's
// launcher.
#pragma once

#include <windows.h>

#include <cwchar>

namespace announcement {

inline constexpr wchar_t kAppsFolder[] = L"C:\\e2e\\apps";
// How long a program may take to announce itself once started.
inline constexpr DWORD kWaitMs = 30000;

// A file of the folder: "C:\e2e\apps\<name>".
inline void PathOf(const wchar_t* name, wchar_t (&path)[MAX_PATH]) {
  std::swprintf(path, MAX_PATH, L"%ls\\%ls", kAppsFolder, name);
}

// The announcement of a process: "C:\e2e\apps\<process id>.txt".
inline void PathOf(DWORD processId, wchar_t (&path)[MAX_PATH]) {
  std::swprintf(path, MAX_PATH, L"%ls\\%lu.txt", kAppsFolder, processId);
}

// Up to a command line naming 16 paths, each unit of which takes at most
// three bytes.
inline void AppendUtf8(HANDLE file, const wchar_t* text) {
  char bytes[3 * 16 * MAX_PATH];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
  DWORD written = 0;
  if (length > 1) WriteFile(file, bytes, static_cast<DWORD>(length - 1), &written, nullptr);
}

// Announces the calling process, holding these files.
inline bool Announce(const wchar_t* kind, const wchar_t* name, const wchar_t* const* files, int count) {
  CreateDirectoryW(L"C:\\e2e", nullptr);
  CreateDirectoryW(kAppsFolder, nullptr);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t draft[MAX_PATH];
  wchar_t announcement[MAX_PATH];
  std::swprintf(draft, MAX_PATH, L"%ls\\%lu.tmp", kAppsFolder, GetCurrentProcessId());
  PathOf(GetCurrentProcessId(), announcement);
  HANDLE file = CreateFileW(draft, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const wchar_t* lines[] = {kind, name, self, GetCommandLineW()};
  for (const wchar_t* line : lines) {
    AppendUtf8(file, line);
    AppendUtf8(file, L"\n");
  }
  for (int i = 0; i < count; ++i) {
    AppendUtf8(file, files[i]);
    AppendUtf8(file, L"\n");
  }
  CloseHandle(file);
  return MoveFileExW(draft, announcement, MOVEFILE_REPLACE_EXISTING) != 0;
}

// Waits until the started process has announced itself: false when it ended
// first or took longer than kWaitMs.
inline bool AwaitAnnouncement(const PROCESS_INFORMATION& process) {
  wchar_t announcement[MAX_PATH];
  PathOf(process.dwProcessId, announcement);
  const ULONGLONG start = GetTickCount64();
  while (GetFileAttributesW(announcement) == INVALID_FILE_ATTRIBUTES)
    if (WaitForSingleObject(process.hProcess, 10) != WAIT_TIMEOUT || GetTickCount64() - start > kWaitMs) return false;
  return true;
}

}  // namespace announcement
