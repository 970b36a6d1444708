// Custom actions for a Windows Installer package of Corvane. Each runs
// corvsetup.exe with the command line that a property of the package holds
// and turns the tool's exit code into what Windows Installer understands:
// 0 goes on, 3010 asks for a restart at the end of the installation, and
// anything else fails the installation with the tool's message. Only an
// immediate action may ask for the restart (MsiSetMode), so the package
// schedules these as immediate actions.
//
// The tool's exit code and its standard error go to the installation's log,
// which shows nothing of an exe custom action's result by itself.
#include <windows.h>
// After windows.h, which they need.
#include <msi.h>
#include <msiquery.h>

#include <cwchar>

namespace {

constexpr DWORD kCommandCapacity = 2048;
constexpr DWORD kOutputCapacity = 2048;
constexpr DWORD kMessageCapacity = kCommandCapacity + kOutputCapacity + 256;
// An error with an OK button, shown as a message box when the installation has a user interface.
constexpr auto kError = static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_ICONERROR | MB_OK);

// One message of the given kind: a line of the log, and for an error also a
// message box when the installation shows its user interface.
void Tell(MSIHANDLE install, INSTALLMESSAGE kind, const wchar_t* text) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (record == 0) return;
  // Field 0 is a template; the text goes in field 1 so that brackets in it stay as they are.
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text);
  MsiProcessMessage(install, kind, record);
  MsiCloseHandle(record);
}

// The property's text with the package's [Property] references filled in.
bool FormattedProperty(MSIHANDLE install, const wchar_t* name, wchar_t* text, DWORD capacity) {
  wchar_t raw[kCommandCapacity];
  DWORD count = kCommandCapacity;
  if (MsiGetPropertyW(install, name, raw, &count) != ERROR_SUCCESS || raw[0] == L'\0') return false;
  MSIHANDLE record = MsiCreateRecord(0);
  if (record == 0) return false;
  MsiRecordSetStringW(record, 0, raw);
  count = capacity;
  const bool formatted = MsiFormatRecordW(install, record, text, &count) == ERROR_SUCCESS;
  MsiCloseHandle(record);
  return formatted;
}

// Runs the command with no window, its standard error read into output, and
// gives its exit code; false when it could not be started.
bool RunHidden(wchar_t* command, char* output, DWORD capacity, DWORD* exitCode) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return false;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process = {};
  const bool started =
      CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD startError = GetLastError();
  CloseHandle(writeEnd);  // the tool holds the only write end now: reading ends when it does
  DWORD length = 0;
  if (started) {
    CloseHandle(process.hThread);
    DWORD read = 0;
    char rest[256];
    while (length + 1 < capacity && ReadFile(readEnd, output + length, capacity - 1 - length, &read, nullptr) &&
           read > 0)
      length += read;
    while (ReadFile(readEnd, rest, sizeof rest, &read, nullptr) && read > 0) {
    }  // what does not fit is dropped, so the tool never waits on a full pipe
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, exitCode)) *exitCode = ERROR_INSTALL_FAILURE;
    CloseHandle(process.hProcess);
  }
  output[length] = '\0';
  CloseHandle(readEnd);
  SetLastError(startError);
  return started;
}

// What an action does when the tool cannot be started at all.
enum class WithoutTool { kFail, kGoOn };

UINT RunCorvaneSetup(MSIHANDLE install, const wchar_t* commandProperty, WithoutTool withoutTool) {
  wchar_t command[kCommandCapacity];
  wchar_t message[kMessageCapacity];
  if (!FormattedProperty(install, commandProperty, command, kCommandCapacity)) {
    swprintf(message, kMessageCapacity, L"Corvane setup: the package's %ls is missing or too long.", commandProperty);
    Tell(install, kError, message);
    return ERROR_INSTALL_FAILURE;
  }
  char output[kOutputCapacity];
  DWORD exitCode = 0;
  if (!RunHidden(command, output, kOutputCapacity, &exitCode)) {
    swprintf(message, kMessageCapacity, L"Corvane setup could not start %ls: error %lu.", command, GetLastError());
    if (withoutTool == WithoutTool::kGoOn) {
      Tell(install, INSTALLMESSAGE_INFO, message);
      return ERROR_SUCCESS;
    }
    Tell(install, kError, message);
    return ERROR_INSTALL_FAILURE;
  }
  swprintf(message, kMessageCapacity, L"Corvane setup: %ls ended with %lu. %hs", command, exitCode, output);
  Tell(install, INSTALLMESSAGE_INFO, message);
  if (exitCode == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (exitCode == ERROR_SUCCESS_REBOOT_REQUIRED) {
    MsiSetMode(install, MSIRUNMODE_REBOOTATEND, TRUE);
    return ERROR_SUCCESS;
  }
  swprintf(message, kMessageCapacity, L"Corvane setup failed (exit code %lu). %hs", exitCode, output);
  Tell(install, kError, message);
  return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CorvaneSetupInstall(MSIHANDLE install) {
  return RunCorvaneSetup(install, L"CorvaneSetupInstallCommand", WithoutTool::kFail);
}

// A product whose tool is gone can still be removed; its libraries then stay.
extern "C" __declspec(dllexport) UINT __stdcall CorvaneSetupUninstall(MSIHANDLE install) {
  return RunCorvaneSetup(install, L"CorvaneSetupUninstallCommand", WithoutTool::kGoOn);
}
