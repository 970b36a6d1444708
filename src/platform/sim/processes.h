// The simulated processes other than the tool, and the Restart Manager that
// lists, shuts down and starts them again (restart_manager.cpp says how, as
// Windows documents it).
//
// A test runs programs that hold files: a process holds the files it loads
// (files.h says what that blocks, for a loaded library and for a file opened
// for reading) from its start, or from when it loads them later, until it
// ends. What the Restart Manager may do with a process is its kind; why it
// cannot shut one down is its reboot reason.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/sim/files.h"
#include "platform/win.h"

namespace sim {

// What the Restart Manager can do with a process.
enum class ProcessKind {
  Restartable,  // shut down by RmShutdown, started again by RmRestart (registered for restart)
  Closable,     // shut down by RmShutdown, not registered for restart
  // Cannot be shut down, each for a reason Windows gives (RebootReason):
  NeedsReboot,   // the user may not end it (a higher integrity level, or a service)
  Critical,      // a critical system process
  OtherSession,  // it runs in another user's session
};

// A running program and the files it holds whenever it starts: libraries it
// loads, or files it opens for reading, as its hold says.
struct Process {
  DWORD id = 0;          // kept when it is started again
  std::u16string name;   // what RmGetList reports as the application's name
  std::u16string image;  // the executable's full path, which RmAddFilter names
  ProcessKind kind = ProcessKind::Restartable;
  HoldKind hold = HoldKind::Image;
  std::vector<std::u16string> files;
  bool running = true;
  int starts = 1;
  int shutdowns = 0;
  // Each file as it was when the process last started and opened it; a file
  // missing then is absent here.
  std::map<std::u16string, std::string> loaded;
};

class Processes {
 public:
  explicit Processes(FileSystem& files) : files_(files) {}

  // Test side. Starts a process that loads these files (those that exist);
  // without a name it is called "holder <process id>". Returns its id.
  DWORD Run(ProcessKind kind, const std::vector<std::u16string>& paths, const std::u16string& name = {},
            const std::u16string& image = {}, HoldKind hold = HoldKind::Image);
  // A running process loads one more file, as it is now, and keeps it until
  // it ends; false when it is not running or the file cannot be had.
  bool LoadLater(DWORD id, const std::u16string& path);
  // Runs count processes holding one file each: restartable ones when the
  // Restart Manager can close them, otherwise ones that need a reboot.
  void Hold(const std::u16string& path, bool closable, int count = 1, const std::u16string& name = {},
            HoldKind hold = HoldKind::Image);
  int HolderCount(const std::u16string& path) const;
  // The file's holders close it on their own.
  void Release(const std::u16string& path);
  // The named process ends on its own, letting go of everything it holds.
  void End(const std::u16string& name);
  const std::vector<Process>& All() const { return processes_; }
  const Process* Named(const std::u16string& name) const;
  // From now on this Restart Manager call ("RmStartSession", ...) fails.
  void RefuseRestartManager(const std::string& call, DWORD error);

  // Processes that RmShutdown closed and RmRestart started again, in order.
  std::vector<DWORD> shutDown;
  std::vector<DWORD> restarted;

  // Restart Manager sessions started and not ended.
  int OpenSessions() const;
  // The tool's process ended: its sessions end with it.
  void EndSessions();
  // The machine stops: every process is gone.
  void EndAll();

  // Platform side, the Restart Manager: each returns the Windows error code,
  // ERROR_SUCCESS when the call succeeds.
  DWORD StartSession(DWORD* handle, DWORD flags, char16_t* sessionKey);
  DWORD RegisterFiles(DWORD handle, UINT count, const char16_t** names);
  DWORD GetList(DWORD handle, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons);
  DWORD AddFilter(DWORD handle, const char16_t* moduleName, const RM_UNIQUE_PROCESS* process,
                  const char16_t* serviceName, RM_FILTER_ACTION action);
  DWORD Shutdown(DWORD handle);
  DWORD RestartApps(DWORD handle);
  DWORD EndSession(DWORD handle);

 private:
  struct Filter {
    std::u16string image;  // a path key; empty when a process id is named
    DWORD processId;
    RM_FILTER_ACTION action;
  };
  struct Session {
    std::vector<std::u16string> files;
    std::vector<Filter> filters;
    std::vector<DWORD> shutDown;
    bool shutdownCalled = false;
    bool ended = false;
  };

  Process* Find(DWORD id);
  const Process* Find(DWORD id) const;
  // A process starts and loads its files, or ends and lets go of them.
  void Start(Process& process);
  void Stop(Process& process);
  // Every running process holding a registered file, once each.
  std::vector<const Process*> HoldersOf(const Session& session) const;
  bool Filtered(const Session& session, const Process& process, RM_FILTER_ACTION action) const;
  Session* LiveSession(DWORD handle);
  DWORD RestartManagerRefusal(const std::string& call) const;

  FileSystem& files_;
  std::vector<Process> processes_;
  DWORD nextProcessId_ = 1000;
  std::vector<Session> sessions_;  // the handle is the index
  std::map<std::string, DWORD> rmRefusals_;
};

// Why the Restart Manager cannot shut the process down
// (RmRebootReasonNone when it can).
DWORD RebootReason(const Process& process);

}  // namespace sim
