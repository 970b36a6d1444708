// How a test program (holder.cpp, racer.cpp) runs its background part: this
// same executable started again as "<self>" VERB EVENT ARG..., where EVENT
// names an event that the background part signals (SignalReady) once it is in
// place. The starter waits for that, or for the part to end first.
#pragma once

#include <windows.h>

#include <cstdio>

namespace background {

// Generous: on a loaded machine a Wine process may not run for seconds.
inline constexpr DWORD kReadyWaitMs = 30000;

enum class Started { Ready, Ended, TimedOut, NotStarted };

// *error: the background part's exit code when it ended first, the system's
// error when it could not be started.
inline Started Start(const wchar_t* verb, const wchar_t* const* args, int count, DWORD* error) {
  wchar_t eventName[64];
  std::swprintf(eventName, 64, L"corv-e2e-%ls-%lu", verb, GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName);
  if (ready == nullptr) {
    *error = GetLastError();
    return Started::NotStarted;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  static wchar_t commandLine[8 * MAX_PATH];
  int used = std::swprintf(commandLine, 8 * MAX_PATH, L"\"%ls\" %ls %ls", self, verb, eventName);
  for (int i = 0; i < count && used > 0; ++i)
    used += std::swprintf(commandLine + used, static_cast<std::size_t>(8 * MAX_PATH - used), L" \"%ls\"", args[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Inherits nothing: the caller's output files stay free for it to read.
  if (used <= 0 || !CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                   &startup, &process)) {
    *error = used <= 0 ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
    CloseHandle(ready);
    return Started::NotStarted;
  }
  CloseHandle(process.hThread);
  HANDLE waits[] = {ready, process.hProcess};
  const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kReadyWaitMs);
  GetExitCodeProcess(process.hProcess, error);
  CloseHandle(process.hProcess);
  CloseHandle(ready);
  if (woken == WAIT_OBJECT_0) return Started::Ready;
  if (woken == WAIT_OBJECT_0 + 1) return Started::Ended;
  *error = WAIT_TIMEOUT;
  return Started::TimedOut;
}

// The background part is in place: its starter may return.
inline void SignalReady(const wchar_t* eventName) {
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName);
  if (ready == nullptr) return;
  SetEvent(ready);
  CloseHandle(ready);
}

}  // namespace background
