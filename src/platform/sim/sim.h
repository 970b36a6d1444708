// The simulated Windows that stands in for the real one in the host tests.
//
// One machine per test (Reset() makes a fresh one). It answers the platform
// calls of platform/api.h from its own registry, file system and logs, records
// every call in order, can make any chosen call fail with an error that call
// can really give, and counts every handle, session, string and interface it
// hands out so a test can assert that all were released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sim/filesystem.h"
#include "platform/sim/registry.h"
#include "platform/sim/typelib.h"
#include "platform/win.h"

namespace sim {

struct Call {
  std::string name;
  std::string detail;  // the arguments, as text
  long number = -1;    // its place among the calls that can be failed; -1 for the others
};

// Thrown by plat::Exit so a test can see the process end and its status.
struct ProcessExit {
  int status;
};

// Thrown from the call at which the process is killed (Machine::dieAt).
// Unwinding releases what the process held, as the system does when a
// process ends; nothing else of the run happens.
struct ProcessKilled {};

struct ShellExecution {
  std::u16string verb;
  std::u16string file;
  bool parameters = false;
  bool directory = false;
  int show = 0;
};

struct Machine {
  Registry registry;
  FileSystem files;
  TypeLibraries typeLibraries;

  // Process and run-time library.
  std::u16string modulePath = u"C:\\Program Files\\Halvorn Software\\Corvane\\corvsetup.exe";
  std::u16string standardOutput;
  std::u16string standardError;
  DWORD lastError = 0;
  unsigned long long clockMs = 0;  // advanced by Sleep; nothing really waits
  std::vector<DWORD> sleeps;

  // COM.
  int comDepth = 0;  // CoInitialize calls not yet balanced
  int comInitializations = 0;

  // RPC.
  unsigned uuidCounter = 0;
  int rpcStringsOut = 0;

  // Shell.
  std::vector<std::pair<LONG, UINT>> notifications;  // SHChangeNotify event and flags
  std::vector<ShellExecution> executions;
  bool shellRefuses = false;  // ShellExecuteW finds no handler

  // The call log and fault injection. Calls are numbered from 0 in the
  // order they are made; release calls (closing, ending, freeing) and calls
  // that cannot fail are logged but never numbered or failed.
  std::vector<Call> calls;
  long injectableCalls = 0;
  long failAt = -1;    // this numbered call fails
  long failFrom = -1;  // this numbered call and every later one fail
  long dieAt = -1;     // the process is killed as this numbered call begins
};

Machine& machine();
void Reset();
// A power loss after the process ended: the registry loses what was not
// flushed to its hives; files stay as they are.
void PowerLoss();

// Logs a call; true when the fault plan says this call must fail.
bool Enter(const char* name, std::string detail = {});
// Logs a call that is never failed.
void Record(const char* name, std::string detail = {});
// Names of the calls made, in order, optionally only those with this name.
std::vector<std::string> CallNames();
std::vector<std::string> CallsOf(const char* name);
// The number of the first call of that name that can be failed, or -1.
long NumberOf(const char* name);

// Empty when every handle, session, string, interface and apartment is
// released; otherwise says what is still held.
std::string Leaks();

std::string Hex(DWORD value);  // "0x1F"
std::string Utf8(const std::u16string& text);
std::string Utf8(const char16_t* text);  // "(null)" for nullptr
std::u16string Utf16(const std::string& text);

}  // namespace sim
