// The simulated Windows that stands in for the real one in the host tests.
//
// One machine per test (Reset() makes a fresh one). It answers the platform
// calls of platform/api.h from its own registry, file system and logs, records
// every call in order, can make any chosen call fail with an error that call
// can really give, and counts every handle, session, string and interface it
// hands out so a test can assert that all were released.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/files.h"
#include "platform/sim/processes.h"
#include "platform/sim/registry.h"
#include "platform/sim/restart_list.h"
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

// Thrown from the call at which the process is killed (Machine::dieAt), so
// that the run stops there. The system has already released what the process
// held, and every platform call it makes while unwinding (its destructors
// closing, writing or flushing) does nothing, as in a process that is gone.
struct ProcessKilled {};

// Another process of the same user acting at a chosen moment of the run: a
// program that changes a registry value, plants or moves a link, or renames a
// folder between two of the tool's calls. The action runs once, as the chosen
// call begins (before it is logged, numbered or carried out), and only while
// the tool's process is alive. Whatever it does belongs to that other process:
// platform calls it makes are neither logged, numbered nor failed, they run
// with a user's rights (not elevated), leave the tool's last error as it was,
// and start no races themselves. It may
// use the test side (machine().files, machine().registry) or platform calls;
// a handle it opens it closes again, as the other process would.
struct Race {
  long at = -1;        // as this numbered call begins, or
  std::string call;    // as this call (numbered or not) begins
  int occurrence = 1;  // for this time, counting from 1
  std::function<void()> action;
};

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
  Processes processes{files};
  RestartList restartList{registry, files};
  TypeLibraries typeLibraries;

  // Process and run-time library.
  bool elevated = true;  // an administrator's full token, as Wine always gives
  bool killed = false;   // the process is gone: its calls do nothing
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
  std::vector<std::unique_ptr<char16_t[]>> rpcStrings;  // handed out and not freed

  // Shell.
  std::vector<std::pair<LONG, UINT>> notifications;  // SHChangeNotify event and flags
  std::vector<ShellExecution> executions;
  bool shellRefuses = false;  // ShellExecuteW finds no handler

  // The call log and fault injection. Calls are numbered from 0 in the
  // order they are made; release calls (closing, ending, freeing) and calls
  // that cannot fail are logged but never numbered or failed.
  std::vector<Call> calls;
  long injectableCalls = 0;
  long failAt = -1;         // this numbered call fails
  long failFrom = -1;       // this numbered call and every later one fail
  long dieAt = -1;          // the process is killed as this numbered call begins
  std::vector<Race> races;  // those not run yet
  bool racing = false;      // a race's action is running
};

Machine& machine();
void Reset();
// The machine loses power and starts again: every registry hive goes back to
// what was last written to disk (files keep every change), every process is
// gone, and the restart carries out the restart-time list as written.
void PowerLoss();
// A clean restart: every hive is written on the way down, every process is
// gone, and the restart-time list is carried out.
void Restart();
// The tool runs again after its process was killed.
void StartProcess();

// Another process runs action as the tool's numbered call begins, or as its
// occurrence-th call of that name begins (see Race).
void RaceAt(long number, std::function<void()> action);
void RaceAt(std::string call, int occurrence, std::function<void()> action);

// Logs a call; true when the fault plan says this call must fail, and for
// every call of a killed process, which must then change nothing.
bool Enter(const char* name, std::string detail = {});
// Logs a call that is never failed; false, with nothing logged, when the
// process was killed and the call must do nothing.
bool Record(const char* name, std::string detail = {});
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
