// Another program of the same user, acting at a moment a run of the tool opens
// for it: it waits for that moment and then changes what the run checked.
//
//   racer.exe start OUT MOMENT ACTION ARG... [ACTION ARG...]
//        starts "racer.exe race ..." in the background and ends once it waits
//        for its moment; the actions then run in order, up to the first that
//        fails
//
// MOMENT is one of
//   key:SUBKEY   a key or value under HKEY_CURRENT_USER\SUBKEY is added,
//                deleted or changed (RegNotifyChangeKeyValue over the whole
//                tree): the withdrawal of the shell integration, say
//   file:PATH    PATH appears: the tests' Restart Manager's log, written once
//                it has shut the holders down, which starts the tool's pause
// ACTION is one of
//   value SUBKEY NAME TEXT   sets the string NAME of HKEY_CURRENT_USER\SUBKEY
//   move FROM TO             renames FROM to TO (MoveFileExW)
//   signal FLAG              creates FLAG and waits until it is gone: the test
//                            acts (puts in or re-points a link, which no
//                            Windows call of Wine can) and then deletes it
//
// Once it has acted, the background part writes OUT in UTF-8: "acted <the
// local time once done, as the setup log writes it> error <the first failed
// action's error, or 0>"; "missed" when the moment did not come within a
// minute. The starter ends with 0, or with 1 and one line on standard error.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "background.h"

namespace {

constexpr DWORD kMomentWaitMs = 60000;
constexpr DWORD kSignalWaitMs = 30000;

int Fail(const wchar_t* what, const wchar_t* detail, DWORD error) {
  std::fwprintf(stderr, L"racer: %ls %ls (error %lu)\n", what, detail, error);
  return 1;
}

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool Starts(const wchar_t* text, const wchar_t* prefix) { return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0; }

void WriteOutcome(const wchar_t* out, const char* text) {
  HANDLE file = CreateFileW(out, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(file);
}

// Runs the action at the head of the list and tells how many arguments it took.
DWORD ActOnce(int count, wchar_t** action, int* used) {
  if (count >= 4 && std::wcscmp(action[0], L"value") == 0) {
    *used = 4;
    const DWORD bytes = static_cast<DWORD>((std::wcslen(action[3]) + 1) * sizeof(wchar_t));
    return static_cast<DWORD>(RegSetKeyValueW(HKEY_CURRENT_USER, action[1], action[2], REG_SZ, action[3], bytes));
  }
  if (count >= 3 && std::wcscmp(action[0], L"move") == 0) {
    *used = 3;
    return MoveFileExW(action[1], action[2], 0) ? ERROR_SUCCESS : GetLastError();
  }
  if (count >= 2 && std::wcscmp(action[0], L"signal") == 0) {
    *used = 2;
    HANDLE flag = CreateFileW(action[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (flag == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(flag);
    const ULONGLONG start = GetTickCount64();
    while (Exists(action[1])) {
      if (GetTickCount64() - start > kSignalWaitMs) return WAIT_TIMEOUT;
      Sleep(1);
    }
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD Act(int count, wchar_t** actions) {
  for (int at = 0; at < count;) {
    int used = 0;
    if (const DWORD error = ActOnce(count - at, actions + at, &used); error != ERROR_SUCCESS) return error;
    at += used;
  }
  return ERROR_SUCCESS;
}

// Arms the moment, tells the starter, waits for it and acts.
int Race(const wchar_t* readyName, const wchar_t* out, const wchar_t* moment, int count, wchar_t** action) {
  HKEY watched = nullptr;
  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (Starts(moment, L"key:")) {
    if (LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, moment + 4, 0, KEY_NOTIFY, &watched); opened != ERROR_SUCCESS)
      return static_cast<int>(opened);
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    if (LSTATUS armed = RegNotifyChangeKeyValue(watched, TRUE, filter, changed, TRUE); armed != ERROR_SUCCESS)
      return static_cast<int>(armed);
  } else if (!Starts(moment, L"file:")) {
    return ERROR_INVALID_PARAMETER;
  }
  background::SignalReady(readyName);

  bool came = false;
  if (watched != nullptr) {
    came = WaitForSingleObject(changed, kMomentWaitMs) == WAIT_OBJECT_0;
    RegCloseKey(watched);
  } else {
    const ULONGLONG start = GetTickCount64();
    while (!(came = Exists(moment + 5)) && GetTickCount64() - start < kMomentWaitMs) Sleep(1);
  }
  CloseHandle(changed);
  if (!came) {
    WriteOutcome(out, "missed\n");
    return 0;
  }
  const DWORD error = Act(count, action);
  SYSTEMTIME now;  // once the change is made
  GetLocalTime(&now);
  char text[96];
  std::snprintf(text, sizeof text, "acted %04u-%02u-%02u %02u:%02u:%02u.%03u error %lu\n", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, error);
  WriteOutcome(out, text);
  return 0;
}

int Start(int count, wchar_t** args) {
  DeleteFileW(args[0]);  // an outcome left from an earlier race would be read as this one's
  DWORD error = 0;
  switch (background::Start(L"race", args, count, &error)) {
    case background::Started::Ready:
      return 0;
    case background::Started::Ended:
      return Fail(L"cannot wait for", args[1], error);
    case background::Started::TimedOut:
      return Fail(L"timed out arming", args[1], error);
    default:
      return Fail(L"cannot start the racer for", args[1], error);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 6 && std::wcscmp(argv[1], L"start") == 0) return Start(argc - 2, argv + 2);
  if (argc >= 7 && std::wcscmp(argv[1], L"race") == 0) return Race(argv[2], argv[3], argv[4], argc - 5, argv + 5);
  std::fputws(L"usage: racer start OUT MOMENT ACTION ARG... [ACTION ARG...]\n", stderr);
  return 2;
}
