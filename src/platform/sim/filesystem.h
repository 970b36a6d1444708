// The simulated file system, the processes that hold its files, the Restart
// Manager and the list of operations pending for the next restart.
//
// Files and folders are named case-insensitively. Links are modelled as
// Windows has them: a folder link (a junction or a directory symbolic link)
// or a file symbolic link is a reparse point that every call follows when it
// names a path through it; a call that acts on a name (deleting, moving,
// reading its attributes, opening with FILE_FLAG_OPEN_REPARSE_POINT) acts on
// the link itself when it is the path's last component. A hard link is one
// more name of the same file. A test runs processes that
// hold files open without sharing; a held file refuses to be moved over or
// deleted, with the errors Windows gives. The Restart Manager lists, shuts
// down and starts again those processes as Windows documents it (see
// restart_manager.cpp). A file the tool has open blocks what its share mode
// does not allow, as on Windows: a move or deletion without
// FILE_SHARE_DELETE, a move over it, and other opens that conflict with it.
// Restart-time operations go where Windows puts them,
// into the simulated registry's PendingFileRenameOperations, and Restart()
// carries them out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"

namespace sim {

inline constexpr char16_t kSessionManagerPath[] = u"HKLM\\System\\CurrentControlSet\\Control\\Session Manager";
inline constexpr char16_t kPendingRenamesValue[] = u"PendingFileRenameOperations";

// Errors that the plain Windows error set lacks.
inline constexpr DWORD kErrorInvalidData = 13;
inline constexpr DWORD kFileAttributeReadOnly = 0x1;
inline constexpr DWORD kErrorOutOfMemory = 14;
inline constexpr DWORD kErrorSemTimeout = 121;
inline constexpr DWORD kErrorFailRestart = 352;
inline constexpr DWORD kErrorMaxSessionsReached = 353;
inline constexpr DWORD kErrorRequestOutOfSequence = 776;

// A path as Windows completes it before using it (GetFullPathNameW, here as
// Wine does it): "/" read as "\", empty and "." components dropped, ".." going
// up, one trailing dot cut from each inner component (blanks kept) and every
// trailing dot and blank cut from the last, and a relative path taken from
// the current folder, which is C:\ on this machine. Letter case is kept.
// A "\\?\" path is completed the same way after its prefix.
std::u16string FullPath(const std::u16string& path);
// The path a file call acts on: the completed path, or a "\\?\" path as it
// stands.
std::u16string Completed(const std::u16string& path);
// The object-manager path MoveFileExW records for a path: "\??\C:\..." or
// "\??\UNC\server\share\...".
std::u16string NtPath(const std::u16string& path);

struct Holder {
  DWORD processId;
  bool closable;        // the Restart Manager can shut it down
  std::u16string name;  // what RmGetList reports as the application's name
};

// What the Restart Manager can do with a process.
enum class ProcessKind {
  Restartable,  // shut down by RmShutdown, started again by RmRestart (registered for restart)
  Closable,     // shut down by RmShutdown, not registered for restart
  NeedsReboot,  // cannot be shut down (a critical process, or one the user may not end)
};

// A running program and the libraries it loads whenever it starts: open for
// reading, shared with other readers, neither replaced nor deleted meanwhile.
struct Process {
  DWORD id = 0;          // kept when it is started again
  std::u16string name;   // what RmGetList reports as the application's name
  std::u16string image;  // the executable's full path, which RmAddFilter names
  ProcessKind kind = ProcessKind::Restartable;
  std::vector<std::u16string> files;
  bool running = true;
  int starts = 1;
  int shutdowns = 0;
  // Each file as it was when the process last started and opened it; a file
  // missing then is absent here.
  std::map<std::u16string, std::string> loaded;
};

// The calls a test can make refuse a chosen path with a chosen error.
enum class FileCall { Move, Delete, DelayedMove, Attributes, Open, Write };

// One entry of the pending list, as Windows stores it ("\??\" prefixes and
// the "!" marker included).
struct PendingOperation {
  std::u16string source;
  std::u16string target;
  bool operator==(const PendingOperation&) const = default;
};

class FileSystem {
 public:
  // Test side. Creating a file or folder creates its missing parents.
  void AddFolder(const std::u16string& path);
  void AddFile(const std::u16string& path, const std::string& content = {});
  // A link at path to a target that need not exist, in place of whatever had
  // the name.
  void AddFolderLink(const std::u16string& path, const std::u16string& target);
  void AddFileLink(const std::u16string& path, const std::u16string& target);
  // A second name for an existing file.
  void AddHardLink(const std::u16string& path, const std::u16string& existing);
  bool IsLink(const std::u16string& path) const;
  bool FileExists(const std::u16string& path) const;
  bool FolderExists(const std::u16string& path) const;
  std::optional<std::string> Content(const std::u16string& path) const;
  // Every file, by its completed path without a "\\?\" prefix, with its
  // content; sorted with case ignored.
  std::vector<std::pair<std::u16string, std::string>> Listing() const;
  // A read-only file cannot be deleted or replaced (ERROR_ACCESS_DENIED, as
  // on Windows; Wine lets a move replace it), and keeps the attribute when it
  // is moved.
  void SetReadOnly(const std::u16string& path, bool readOnly);
  bool ReadOnly(const std::u16string& path) const;
  // Every folder and file with its content, one line each, for comparing
  // whole file systems.
  std::string Dump() const;
  // Starts a process that loads these files (those that exist); without a
  // name it is called "holder <process id>". Returns its id.
  DWORD Run(ProcessKind kind, const std::vector<std::u16string>& paths, const std::u16string& name = {},
            const std::u16string& image = {});
  // Runs count processes holding one file each: restartable ones when the
  // Restart Manager can close them, otherwise ones that need a reboot.
  void Hold(const std::u16string& path, bool closable, int count = 1, const std::u16string& name = {});
  int HolderCount(const std::u16string& path) const;
  // The file's holders close it on their own.
  void Release(const std::u16string& path);
  const std::vector<Process>& Processes() const { return processes_; }
  const Process* ProcessNamed(const std::u16string& name) const;
  // From now on this call fails on this path (source or target of a move)
  // with this error.
  void Refuse(FileCall call, const std::u16string& path, DWORD error);
  // From now on this Restart Manager call ("RmStartSession", ...) fails.
  void RefuseRestartManager(const std::string& call, DWORD error);
  // Wine records a restart-time deletion or move whose source is missing, or
  // whose folders are, without looking; the restart then skips it. True makes
  // this machine refuse such an operation with the error a plain move gives.
  bool delayedChecksSource = false;

  // The pending list as stored; nullopt when the value is absent or is not
  // a well-formed list of pairs.
  std::optional<std::vector<PendingOperation>> PendingOperations() const;
  // What a restart does: every process ends, and the pending list is carried
  // out in its order and then removed (as Wine does it, see the definition).
  void Restart();

  // Processes that RmShutdown closed and RmRestart started again, in order.
  std::vector<DWORD> shutDown;
  std::vector<DWORD> restarted;

  // Restart Manager sessions started and not ended.
  int OpenSessions() const;
  // Files opened with CreateFileW and not closed.
  int OpenFiles() const;
  // The tool's process ended: its files are closed and its sessions ended.
  void EndProcess();

  // Platform side: each returns the Windows error code, ERROR_SUCCESS when
  // the call succeeds.
  DWORD Move(const char16_t* from, const char16_t* to, DWORD flags);
  DWORD Delete(const char16_t* path);
  DWORD Attributes(const char16_t* path, DWORD* attributes) const;
  // CreateFileW with OPEN_EXISTING or OPEN_ALWAYS (which creates a missing
  // file in a folder that exists), refused when it conflicts with the share
  // mode of a handle already open. A folder opens only with
  // FILE_FLAG_BACKUP_SEMANTICS; FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // itself rather than what it points to.
  DWORD Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, HANDLE* handle);
  DWORD Append(HANDLE handle, const void* data, DWORD bytes, DWORD* written);
  DWORD Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) const;
  // The "\\?\" path of what the handle is open on, every link resolved.
  DWORD FinalPath(HANDLE handle, std::u16string* path) const;
  DWORD CloseFile(HANDLE handle);
  DWORD StartSession(DWORD* handle, DWORD flags, char16_t* sessionKey);
  DWORD RegisterFiles(DWORD handle, UINT count, const char16_t** names);
  DWORD GetList(DWORD handle, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons);
  DWORD AddFilter(DWORD handle, const char16_t* moduleName, const RM_UNIQUE_PROCESS* process,
                  const char16_t* serviceName, RM_FILTER_ACTION action);
  DWORD Shutdown(DWORD handle);
  DWORD RestartApps(DWORD handle);
  DWORD EndSession(DWORD handle);

 private:
  struct File {
    std::u16string path;
    std::string content;
    std::vector<Holder> holders;
    bool readOnly = false;
  };
  struct Filter {
    std::u16string image;  // folded; empty when a process id is named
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

  enum class LinkKind { Folder, File, Hard };
  struct Link {
    std::u16string path;
    std::u16string target;  // a completed path; for a hard link, the file's key
    LinkKind kind;
  };

  // The path, without a "\\?\" prefix, with every symbolic link among its
  // components replaced by its target, the last one only when followLast.
  // Empty when links lead in a circle.
  std::u16string Resolve(const std::u16string& path, bool followLast) const;
  // Keys of the maps below: what the path names, or the name itself.
  std::u16string FollowedKey(const std::u16string& path) const;
  std::u16string NameKey(const std::u16string& path) const;
  const Link* LinkAt(const std::u16string& key) const;
  // The file a path names, through links; nullptr when none.
  File* FindFile(const std::u16string& path);
  const File* FindFile(const std::u16string& path) const;
  // The file stored under a name itself (not through a link at that name).
  File* FileNamed(const std::u16string& path);
  int LinkCount(const std::u16string& fileKey) const;
  void RemoveName(const std::u16string& key);
  std::u16string StoredPath(const std::u16string& path) const;
  bool ParentExists(const std::u16string& path) const;
  std::vector<Holder> HoldersOf(const Session& session) const;
  Process* FindProcess(DWORD id);
  bool Filtered(const Session& session, const Process& process, RM_FILTER_ACTION action) const;
  void Open(Process& process);
  void Close(Process& process);
  DWORD Refusal(FileCall call, const std::u16string& path) const;
  DWORD ScheduleForRestart(const std::u16string& from, const char16_t* to, DWORD flags);
  Session* LiveSession(DWORD handle);
  DWORD RestartManagerRefusal(const std::string& call) const;

  std::map<std::u16string, File> files_;              // by folded path
  std::map<std::u16string, std::u16string> folders_;  // folded path -> path
  std::map<std::u16string, Link> links_;              // by folded path
  std::vector<std::pair<FileCall, std::pair<std::u16string, DWORD>>> refusals_;
  std::map<std::string, DWORD> rmRefusals_;
  std::vector<Session> sessions_;  // the handle is the index
  struct OpenFile {
    std::u16string key;        // in files_, folders_ or links_
    std::u16string finalPath;  // without the "\\?\" prefix
    enum class Kind { File, Folder, Link } kind = Kind::File;
    DWORD access = 0;
    DWORD share = 0;
    bool open = true;
  };
  // An open handle on the path that does not share all of `share`; any open
  // handle for 0.
  bool OpenWithout(const std::u16string& path, DWORD share) const;
  // A new handle with this access and share mode would conflict with one
  // already open on the path.
  bool OpenConflicts(const std::u16string& path, DWORD access, DWORD share) const;
  std::vector<OpenFile> openFiles_;  // the handle is (index + 1) * 4
  std::vector<Process> processes_;
  DWORD nextProcessId_ = 1000;
};

}  // namespace sim
