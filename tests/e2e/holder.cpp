// Holds a file open with no sharing, as a running program holds its
// libraries, so that moving or deleting it fails until it is let go; or,
// with "read", shared for reading, so that others may read it but not move,
// delete or write it.
//
//   holder.exe start FILE FLAG [read]  starts a holder of FILE in the
//                                      background and ends once FILE is held
//   holder.exe stop FLAG               creates FLAG and ends once the holder
//                                      has let go of its file and deleted FLAG
//
// Both end with 0, or with 1 and one line on standard error. The background
// part, "holder.exe hold EVENT FILE FLAG SHARE" (background.h), signals EVENT
// once it holds FILE and ends with the error of the open when it cannot.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "background.h"

namespace {

// Generous: on a loaded machine a Wine process may not run for seconds.
constexpr DWORD kWaitMs = 30000;
constexpr DWORD kPollMs = 10;

int Fail(const wchar_t* what, const wchar_t* path, DWORD error) {
  std::fwprintf(stderr, L"holder: %ls %ls (error %lu)\n", what, path, error);
  return 1;
}

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

int Hold(const wchar_t* eventName, const wchar_t* file, const wchar_t* flag, DWORD share) {
  HANDLE held = CreateFileW(file, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  background::SignalReady(eventName);
  while (!Exists(flag)) Sleep(kPollMs);
  CloseHandle(held);
  // Tells the stopper that the file is free; the stopper may still be busy
  // with the flag, so the deletion is tried until it takes.
  while (!DeleteFileW(flag) && Exists(flag)) Sleep(kPollMs);
  return 0;
}

int Start(const wchar_t* file, const wchar_t* flag, DWORD share) {
  DeleteFileW(flag);  // a flag left from an earlier holder would stop this one at once
  wchar_t shareText[16];
  std::swprintf(shareText, 16, L"%lu", share);
  const wchar_t* args[] = {file, flag, shareText};
  DWORD error = 0;
  switch (background::Start(L"hold", args, 3, &error)) {
    case background::Started::Ready:
      return 0;
    case background::Started::Ended:
      return Fail(L"cannot hold", file, error);
    case background::Started::TimedOut:
      return Fail(L"timed out holding", file, error);
    default:
      return Fail(L"cannot start a holder of", file, error);
  }
}

int Stop(const wchar_t* flag) {
  HANDLE created = CreateFileW(flag, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) return Fail(L"cannot create", flag, GetLastError());
  CloseHandle(created);
  const ULONGLONG start = GetTickCount64();
  while (GetTickCount64() - start < kWaitMs) {
    if (!Exists(flag)) return 0;
    Sleep(kPollMs);
  }
  return Fail(L"no holder let go after", flag, WAIT_TIMEOUT);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"start") == 0) return Start(argv[2], argv[3], 0);
  if (argc == 5 && std::wcscmp(argv[1], L"start") == 0 && std::wcscmp(argv[4], L"read") == 0)
    return Start(argv[2], argv[3], FILE_SHARE_READ);
  if (argc == 3 && std::wcscmp(argv[1], L"stop") == 0) return Stop(argv[2]);
  if (argc == 6 && std::wcscmp(argv[1], L"hold") == 0)
    return Hold(argv[2], argv[3], argv[4], std::wcstoul(argv[5], nullptr, 10));
  std::fputws(L"usage: holder start FILE FLAG [read] | holder stop FLAG\n", stderr);
  return 2;
}
