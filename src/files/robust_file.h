// Replacement and deletion of files that running programs may hold, and the
// run's one Restart Manager session. A pass over the run's files (the
// uninstall's deletions) escalates in three steps: a plain attempt for every
// file; then, once for the whole run, the holders of the files in use shut
// down through the Restart Manager and a second attempt for each of those
// files; then the operation scheduled for the next restart, which sets
// *rebootRequired. The install's pass (staged_files.h) uses the same session.
// What was shut down is started again once, at the end of the run, after the
// files and the registrations are in place.
#pragma once

#include "platform/handles.h"
#include "platform/win.h"

inline constexpr DWORD kLockReleasePauseMs = 1500;
// What a move, a deletion or an open meets when another program holds the file.
inline bool IsInUseError(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }
// The most files one pass handles: the product's libraries and the aside
// copies that earlier runs left.
inline constexpr int kPassFileCapacity = 48;

// The run's Restart Manager session. It starts only when a pass finds a file
// in use, shuts the holders of the run's files down once, and lives until
// RestartApplications, so that nothing held comes back before the run's
// files are in place. A run that ends without RestartApplications (killed,
// for instance) leaves the holders closed.
class HolderSession {
 public:
  HolderSession() = default;
  HolderSession(const HolderSession&) = delete;
  HolderSession& operator=(const HolderSession&) = delete;

  // Once per run: registers every one of the run's paths that exists as a
  // file, lists their holders, shuts them down and pauses kLockReleasePauseMs.
  // When a holder of some file needs a restart of the system (the shutdown
  // then closes nothing), the holders of the other files in use are still
  // shut down. Later calls do nothing.
  void ShutDownHolders(const char16_t* const* runPaths, int runCount, const char16_t* const* inUse, int inUseCount);
  bool Tried() const { return tried_; }

  // Starts again the applications that were shut down, except the program
  // at leftOut (null: none), and ends the session.
  void RestartApplications(const char16_t* leftOut);

 private:
  // False only when RmShutdown closed nothing because a holder needs a
  // restart of the system.
  bool ShutDown(const char16_t* const* paths, int count, const char16_t* what);
  void Pause();

  plat::RestartSession session_;
  bool tried_ = false;
  bool shutdownCalled_ = false;
  UINT listed_ = 0;
  UINT restartable_ = 0;
};

// One file of a pass: the staged copy moved over the installed one, or (with
// no staged copy) the installed one deleted.
struct PassFile {
  const char16_t* staged = nullptr;
  const char16_t* installed = nullptr;
  // Results: done now or scheduled for the restart; the error when not.
  bool result = false;
  DWORD error = ERROR_SUCCESS;
  bool inUse = false;  // the plain attempt met a sharing violation or a denied access
};

// Runs the three steps over the files; holders is the run's session.
void RunRobustPass(PassFile* files, int count, HolderSession& holders, DWORD* rebootRequired);

// One file alone, with a session of its own that is ended before returning
// (used by the unit tests, which check the escalation file by file).
// True when installed now holds the staged copy, or the move is scheduled for
// the next restart. False otherwise, with the last error of the failed move.
bool ReplaceFileRobust(const char16_t* staged, const char16_t* installed, DWORD* rebootRequired);
// True when the file is gone, was never there, or its deletion is scheduled
// for the next restart.
bool DeleteFileRobust(const char16_t* path, DWORD* rebootRequired);
