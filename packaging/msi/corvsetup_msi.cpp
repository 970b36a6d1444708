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

// Runs the command with no window, its standard output and error going to a
// temporary file that is read into output once it has ended, and gives its
// exit code; false when it could not be started. A pipe would not do: reading
// it to its end would also wait for every program that inherited it, among
// them those the tool's Restart Manager session starts again.
bool RunHidden(wchar_t* command, char* output, DWORD capacity, DWORD* exitCode) {
  output[0] = '\0';
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"cvs", 0, path) == 0) return false;
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD openError = GetLastError();
    DeleteFileW(path);
    SetLastError(openError);
    return false;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = file;
  startup.hStdError = file;
  PROCESS_INFORMATION process = {};
  const bool started =
      CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD startError = GetLastError();
  if (started) {
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, exitCode)) *exitCode = ERROR_INSTALL_FAILURE;
    CloseHandle(process.hProcess);
    DWORD read = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ReadFile(file, output, capacity - 1, &read, nullptr))
      output[read] = '\0';
  }
  CloseHandle(file);  // the file goes with the last handle to it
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
