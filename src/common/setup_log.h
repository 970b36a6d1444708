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

// The log of one run, from construction to destruction. A null or empty path
// means no log.
//
// An elevated run must not be steered into writing elsewhere, so only a plain
// disk file is taken: a fully qualified path with no device name, stream or
// "\\?\" or "\\.\" form; neither the file nor its folder a link or other
// reparse point; a file with one name only (no hard links); the opened file
// lying in its folder, as the folders' final paths show (links further up
// the path are followed); and not named like any file the run itself touches
// (runFileNames, and the tool's own file). Anything else is reported in the
// one standard-error line, and the run goes on without a log.
class SetupLog {
 public:
  SetupLog(const char16_t* path, int argc, const char16_t* const* argv, const char16_t* const* runFileNames = nullptr,
           int runFileCount = 0);
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;
  ~SetupLog();
};

bool SetupLogOpen();

// Text arguments longer than this many characters are logged cut, with a
// marker; so is a line longer than kLogLineChars.
inline constexpr std::size_t kLogFieldChars = 1024;
inline constexpr std::size_t kLogLineChars = 2048;
inline constexpr char16_t kLogCutMarker[] = u" [cut]";

inline constexpr std::size_t kLogMaxArgs = 8;

// One line, formatted as StringPrintf formats.
void LogLineArgs(const char16_t* format, std::initializer_list<FormatArg> args);
// The same line followed by ": ok" for ERROR_SUCCESS, otherwise by
// ": error <code> (<the system's text for it>)".
void LogResultArgs(DWORD code, const char16_t* format, std::initializer_list<FormatArg> args);

template <typename... Args>
void Log(const char16_t* format, Args... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs);
  if (SetupLogOpen()) LogLineArgs(format, {FormatArg(args)...});
}

template <typename... Args>
void LogResult(DWORD code, const char16_t* format, Args... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs);
  if (SetupLogOpen()) LogResultArgs(code, format, {FormatArg(args)...});
}

// The run's last line: its exit code and how long it took.
void LogExitCode(int exitCode);

// "HKEY_CURRENT_USER" and the other predefined roots, by name.
const char16_t* RootNameOf(HKEY root);

// LogResult with the thread's last error, which stays as it was.
template <typename... Args>
void LogLastError(const char16_t* format, Args... args) {
  static_assert(sizeof...(Args) <= kLogMaxArgs);
  if (SetupLogOpen()) LogResultArgs(plat::GetLastError(), format, {FormatArg(args)...});
}
