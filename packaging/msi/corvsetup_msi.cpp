// Custom actions for a Windows Installer package of Corvane. Each runs
// corvsetup.exe with a command line the package gives it and turns the tool's
// exit code into what Windows Installer understands: 0 goes on, 3010 asks for
// a restart at the end of the installation, and anything else fails the
// installation with the tool's message.
//
// The install runs deferred, inside the installation's transaction and last
// before it is committed, so that a failed tool (which puts the libraries
// back as they were) makes Windows Installer put the package's own files back
// too: the product stays one version. A deferred action reads its command
// line from CustomActionData, and may not ask for the restart itself
// (MsiSetMode is for immediate actions): it leaves a mark that the immediate
// CorvaneSetupRestartCheck, after the commit, turns into the request. The
// mark is a value in the user's product key: both actions run as the user
// who installs, in whatever processes Windows Installer gives them, and see
// that user's registry. The install deletes any mark before it runs the tool
// and the check deletes the one it finds, so a mark that a transaction rolled
// back after the tool left is never taken for the next installation's. The
// uninstall runs immediate, before anything is removed, from the command line
// its property holds, and takes such a leftover mark with it.
//
// The tool's exit code and its standard error (UTF-8) go to the installation's
// log, which shows nothing of a program's result by itself.
#include <windows.h>
// After windows.h, which they need.
#include <msi.h>
#include <msiquery.h>

#include <cstring>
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

// The length of the longest start of the UTF-8 text that ends with a whole
// character: a text cut at the buffer's end may stop inside one.
DWORD WholeCharacters(const char* text, DWORD length) {
  DWORD start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && length - start < 3) --start;
  if (start == 0) return length;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const DWORD size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length - (start - 1) < size ? start - 1 : length;
}

// The mark that a deferred run of the tool needs a restart. One fixed name
// rather than one per product code: a product code changes with every build,
// so a mark named after it that a rolled-back transaction left would stay for
// good, while this one goes with the next install or uninstall.
constexpr wchar_t kProductKey[] = L"Software\\Halvorn Software\\Corvane";
constexpr wchar_t kRestartMark[] = L"RestartPending";

bool LeaveRestartMark() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const DWORD pending = 1;
  const bool left = RegSetValueExW(key, kRestartMark, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pending),
                                   sizeof pending) == ERROR_SUCCESS;
  RegCloseKey(key);
  return left;
}

// Whether a mark was there; it is gone afterwards either way.
bool TakeRestartMark() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kProductKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  DWORD pending = 0;
  DWORD size = sizeof pending;
  const bool marked =
      RegQueryValueExW(key, kRestartMark, nullptr, &type, reinterpret_cast<BYTE*>(&pending), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && pending != 0;
  RegDeleteValueW(key, kRestartMark);
  RegCloseKey(key);
  return marked;
}

// What an action does when the tool cannot be started at all.
enum class WithoutTool { kFail, kGoOn };

// The command line: a deferred action's CustomActionData, which the package
// formatted when it scheduled the action, or an immediate action's property,
// formatted now.
bool CommandLine(MSIHANDLE install, const wchar_t* commandProperty, wchar_t* command, DWORD capacity) {
  if (!MsiGetMode(install, MSIRUNMODE_SCHEDULED)) return FormattedProperty(install, commandProperty, command, capacity);
  DWORD count = capacity;
  return MsiGetPropertyW(install, L"CustomActionData", command, &count) == ERROR_SUCCESS && command[0] != L'\0';
}

UINT RunCorvaneSetup(MSIHANDLE install, const wchar_t* commandProperty, WithoutTool withoutTool) {
  wchar_t command[kCommandCapacity];
  wchar_t message[kMessageCapacity];
  if (!CommandLine(install, commandProperty, command, kCommandCapacity)) {
    swprintf(message, kMessageCapacity, L"Corvane setup: the package's %ls is missing or too long.", commandProperty);
    Tell(install, kError, message);
    return ERROR_INSTALL_FAILURE;
  }
  char output[kOutputCapacity];
  DWORD exitCode = 0;
  if (!RunHidden(command, output, kOutputCapacity, &exitCode)) {
    const DWORD startError = GetLastError();
    swprintf(message, kMessageCapacity, L"Corvane setup could not start %ls: error %lu.", command, startError);
    if (withoutTool == WithoutTool::kGoOn) {
      Tell(install, INSTALLMESSAGE_INFO, message);
      return ERROR_SUCCESS;
    }
    Tell(install, kError, message);
    return ERROR_INSTALL_FAILURE;
  }
  // The tool writes UTF-8; the log takes UTF-16, every character whole.
  wchar_t text[kOutputCapacity];
  const int units = MultiByteToWideChar(CP_UTF8, 0, output, static_cast<int>(WholeCharacters(output, strlen(output))),
                                        text, kOutputCapacity - 1);
  text[units > 0 ? units : 0] = L'\0';
  swprintf(message, kMessageCapacity, L"Corvane setup: %ls ended with %lu. %ls", command, exitCode, text);
  Tell(install, INSTALLMESSAGE_INFO, message);
  if (exitCode == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (exitCode == ERROR_SUCCESS_REBOOT_REQUIRED) {
    if (!MsiGetMode(install, MSIRUNMODE_SCHEDULED))
      MsiSetMode(install, MSIRUNMODE_REBOOTATEND, TRUE);
    else if (!LeaveRestartMark())
      Tell(install, INSTALLMESSAGE_WARNING, L"Corvane setup: a restart is needed, and it could not be asked for.");
    return ERROR_SUCCESS;
  }
  swprintf(message, kMessageCapacity, L"Corvane setup failed (exit code %lu). %ls", exitCode, text);
  Tell(install, kError, message);
  return ERROR_INSTALL_FAILURE;
}

}  // namespace

// Deferred: its CustomActionData holds the command line. A mark found before
// the tool runs is not this installation's.
extern "C" __declspec(dllexport) UINT __stdcall CorvaneSetupInstall(MSIHANDLE install) {
  TakeRestartMark();
  return RunCorvaneSetup(install, L"CustomActionData of CorvaneSetupInstall", WithoutTool::kFail);
}

// Immediate, after the commit: asks for the restart that the deferred install
// found needed.
extern "C" __declspec(dllexport) UINT __stdcall CorvaneSetupRestartCheck(MSIHANDLE install) {
  if (!TakeRestartMark()) return ERROR_SUCCESS;
  MsiSetMode(install, MSIRUNMODE_REBOOTATEND, TRUE);
  Tell(install, INSTALLMESSAGE_INFO, L"Corvane setup: a restart finishes the installation.");
  return ERROR_SUCCESS;
}

// A product whose tool is gone can still be removed; its libraries then stay.
extern "C" __declspec(dllexport) UINT __stdcall CorvaneSetupUninstall(MSIHANDLE install) {
  TakeRestartMark();
  return RunCorvaneSetup(install, L"CorvaneSetupUninstallCommand", WithoutTool::kGoOn);
}
