// The setup log that "--log=<file>" asks for: what the run met at each step,
// for whoever has to explain a customer's exit code. The file is appended to
// in UTF-8, one line per event, each line starting with the local time to the
// millisecond, and each line is written through to the system as it is made,
// so the log of a killed run ends at its last step.
//
// Without an open log every call below returns at once and makes no platform
// call. A log that cannot be opened or written changes nothing in the run: it
// is said once on standard error and logging stops.
#pragma once

#include "common/strings.h"
#include "platform/api.h"
#include "platform/handles.h"

// What a run tells its log: the command line, logged first, and the names of
// the files the run may move, delete or register, which the log must not take.
struct RunNames {
  int argc = 0;
  const char16_t* const* argv = nullptr;
  const char16_t* const* fileNames = nullptr;
  int fileCount = 0;
};

// The log of one run, from construction to destruction; while it is open,
// Active() reaches it from the code that logs. A null or empty path means no
// log.
//
// An elevated run must not be steered into writing elsewhere, so only a plain
// disk file is taken: a fully qualified path with no device name, stream or
// "\\?\" or "\\.\" form; neither the file nor its folder a link or other
// reparse point; a file with one name only (no hard links); the opened file
// lying in its folder, as the folders' final paths show (links further up
// the path are followed); and not named like any file the run itself touches
// (the run's file names, and the tool's own file). Anything else is reported
// in the one standard-error line, and the run goes on without a log.
class SetupLog {
 public:
  SetupLog(const char16_t* path, const RunNames& run);
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;
  ~SetupLog();

  // The run's log while it is open; null without one, or once a write failed.
  static SetupLog* Active();

  // One line, formatted as StringPrintf formats.
  void Line(const char16_t* format, std::initializer_list<FormatArg> args);
  // The same line followed by ": ok" for ERROR_SUCCESS, otherwise by
  // ": error <code> (<the system's text for it>)".
  void Result(DWORD code, const char16_t* format, std::initializer_list<FormatArg> args);
  // The run's last line: its exit code and how long it took.
  void ExitCode(int exitCode);

 private:
  void Write(const char16_t* text);
  void ReportFailure(DWORD error);

  static SetupLog* active_;
  const char16_t* path_ = nullptr;
  RunNames run_;
  plat::UniqueFile file_;
  ULONGLONG startTick_ = 0;
};

inline bool SetupLogOpen() { return SetupLog::Active() != nullptr; }

// Text arguments longer than this many characters are logged cut, with a
// marker; so is a line longer than kLogLineChars.
inline constexpr std::size_t kLogFieldChars = 1024;
inline constexpr std::size_t kLogLineChars = 2048;
inline constexpr char16_t kLogCutMarker[] = u" [cut]";

inline constexpr std::size_t kLogMaxArgs = 8;

template <typename... Args>
void Log(const char16_t* format, Args... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs);
  if (SetupLog* log = SetupLog::Active()) log->Line(format, {FormatArg(args)...});
}

template <typename... Args>
void LogResult(DWORD code, const char16_t* format, Args... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs);
  if (SetupLog* log = SetupLog::Active()) log->Result(code, format, {FormatArg(args)...});
}

// LogResult with the thread's last error, which stays as it was.
template <typename... Args>
void LogLastError(const char16_t* format, Args... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs);
  if (SetupLog* log = SetupLog::Active()) log->Result(plat::GetLastError(), format, {FormatArg(args)...});
}

inline void LogExitCode(int exitCode) {
  if (SetupLog* log = SetupLog::Active()) log->ExitCode(exitCode);
}

// "HKEY_CURRENT_USER" and the other predefined roots, by name.
const char16_t* RootNameOf(HKEY root);
