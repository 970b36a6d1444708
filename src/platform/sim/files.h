// The simulated file system: files, folders and links, the handles open on
// them, and the files that running processes hold (processes.h).
//
// Files and folders are named case-insensitively. Links are modelled as
// Windows has them: a folder link (a junction or a directory symbolic link)
// or a file symbolic link is a reparse point that every call follows when it
// names a path through it; a call that acts on a name (deleting, moving,
// reading its attributes, opening with FILE_FLAG_OPEN_REPARSE_POINT) acts on
// the link itself when it is the path's last component. A hard link is one
// more name of the same file. A running process holds a file in one of two
// ways (HoldKind), which Windows tells apart: a loaded library is a mapped
// image, which may be renamed within its volume but not deleted, moved over
// or opened for writing; a file opened for reading, shared with readers
// only, refuses a rename and a deletion too. A file the tool has open
// blocks what its share mode does not allow, as on Windows: a move or
// deletion without FILE_SHARE_DELETE, a move over it, and other opens that
// conflict with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"

namespace sim {

// The calls a test can make refuse a chosen path with a chosen error.
enum class FileCall { Move, Delete, DelayedMove, Attributes, Open, Write };

// How a process holds a file.
enum class HoldKind {
  Image,       // loaded as a library (LoadLibraryW): a mapped image
  SharedRead,  // opened with CreateFileW for reading, FILE_SHARE_READ only
};

// One entry of a folder's listing, as FindFirstFileW and FindNextFileW give it.
struct FoundName {
  std::u16string name;
  DWORD attributes;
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
  // A bare name lives in the current folder, which always exists.
  bool ParentExists(const std::u16string& path) const;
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
  // From now on this call fails on this path (source or target of a move)
  // with this error.
  void Refuse(FileCall call, const std::u16string& path, DWORD error);
  DWORD Refusal(FileCall call, const std::u16string& path) const;

  // Processes side: what a running process holds. Load maps or opens the
  // file for the process and gives its content, nullopt when there is no such
  // file; Unload lets go of every file the process holds. A held file stays
  // held under whatever name it is renamed to.
  std::optional<std::string> Load(DWORD processId, const std::u16string& path, HoldKind how);
  void Unload(DWORD processId);
  // The processes holding the file, in the order they loaded or opened it.
  std::vector<DWORD> HoldersOf(const std::u16string& path) const;
  // Every holder lets go of the file.
  void UnloadAll(const std::u16string& path);

  // The restart's side, before any process runs: a name removed (a file
  // unless it is read-only, or a link), or a file moved to a name that holds
  // no folder, replacing a file there only when asked and when it is not
  // read-only. False when the move is skipped.
  void RemoveAtRestart(const std::u16string& path);
  bool MoveAtRestart(const std::u16string& source, const std::u16string& target, bool replace);

  // Files opened with CreateFileW and not closed.
  int OpenFiles() const;
  // The tool's process ended: every file it opened is closed.
  void CloseAll();

  // Platform side: each returns the Windows error code, ERROR_SUCCESS when
  // the call succeeds. Move is MoveFileExW without MOVEFILE_DELAY_UNTIL_REBOOT
  // (restart_list.h has that).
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
  // FindFirstFileW on "<folder>\*": every name directly in the folder, links
  // as themselves; FindNextFileW gives the rest in turn, then
  // ERROR_NO_MORE_FILES.
  DWORD FindFirst(const char16_t* pattern, HANDLE* handle, FoundName* found);
  DWORD FindNext(HANDLE handle, FoundName* found);
  DWORD FindClose(HANDLE handle);
  // Searches started and not closed.
  int OpenSearches() const;

 private:
  struct Holder {
    DWORD process;
    HoldKind how;
  };
  struct File {
    std::u16string path;
    std::string content;
    std::vector<Holder> holders;  // the processes holding it
    bool readOnly = false;

    bool Held(HoldKind how) const;
  };

  enum class LinkKind { Folder, File, Hard };
  struct Link {
    std::u16string path;
    std::u16string target;  // a completed path (DosPath); for a hard link, the file's key
    LinkKind kind;
  };

  struct OpenFile {
    std::u16string key;        // in files_, folders_ or links_
    std::u16string finalPath;  // in its "\\?\" form
    enum class Kind { File, Folder, Link } kind = Kind::File;
    DWORD access = 0;
    DWORD share = 0;
    bool open = true;
  };

  // The path in its "\\?\" form with every symbolic link among its
  // components replaced by its target, the last one only when followLast.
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
  // Move of a folder that is no link: renamed with everything in it.
  DWORD MoveFolder(const std::u16string& fromKey, const char16_t* to, DWORD flags);
  std::u16string StoredPath(const std::u16string& path) const;
  // An open handle on the path that does not share all of `share`; any open
  // handle for 0.
  bool OpenWithout(const std::u16string& path, DWORD share) const;
  // A new handle with this access and share mode would conflict with one
  // already open on the path.
  bool OpenConflicts(const std::u16string& path, DWORD access, DWORD share) const;
  const OpenFile* Opened(HANDLE handle) const;

  std::map<std::u16string, File> files_;              // by key
  std::map<std::u16string, std::u16string> folders_;  // key -> path
  std::map<std::u16string, Link> links_;              // by key
  std::vector<std::pair<FileCall, std::pair<std::u16string, DWORD>>> refusals_;
  std::vector<OpenFile> openFiles_;  // the handle is (index + 1) * 4
  struct Search {
    std::vector<FoundName> names;
    std::size_t next = 0;
    bool open = true;
  };
  std::vector<Search> searches_;  // the handle is (index + 1) * 4 + 2
};

}  // namespace sim
