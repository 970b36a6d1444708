#include "common/setup_log.h"

#include "platform/handles.h"

namespace {

constexpr char16_t kToolVersion[] = CORV_TOOL_VERSION;
constexpr std::size_t kMarkerChars = sizeof kLogCutMarker / sizeof kLogCutMarker[0] - 1;
// "2026-12-16 09:30:00.123 ", then up to 3 bytes of UTF-8 for each UTF-16
// unit of the line, then CR LF.
constexpr std::size_t kTimestampBytes = 24;
constexpr std::size_t kLineBytes = kTimestampBytes + kLogLineChars * 3 + 2;
constexpr std::size_t kErrorTextChars = 512;
constexpr std::size_t kFailureChars = 512;

// The run's log: open between SetupLog's construction and destruction, and
// closed early when a write fails.
plat::UniqueFile logFile;
const char16_t* logPath = nullptr;
ULONGLONG startTick = 0;

// Ends text, which fills capacity, with the cut marker; a surrogate pair is
// never split.
void MarkCut(char16_t* text, std::size_t capacity) {
  std::size_t at = capacity - 1 - kMarkerChars;
  if (at > 0 && text[at - 1] >= 0xD800 && text[at - 1] < 0xDC00) --at;
  StringCopy(text + at, capacity - at, kLogCutMarker);
}

// The system's text for an error code, on one line; empty when it has none.
void ErrorText(DWORD code, char16_t (&text)[kErrorTextChars]) {
  DWORD length =
      plat::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           code, 0, text, kErrorTextChars);
  if (length >= kErrorTextChars) length = 0;
  while (length > 0 && (text[length - 1] == u'\r' || text[length - 1] == u'\n' || text[length - 1] == u' ')) --length;
  text[length] = u'\0';
}

void ReportFailure(DWORD error) {
  char16_t message[kFailureChars];
  if (StringPrintf(message, kFailureChars, u"corvsetup: cannot write the log \"%s\": error %lu\n", logPath, error) !=
      S_OK)
    StringCopy(message + kFailureChars - 2, 2, u"\n");
  plat::WriteStandardError(message);
  logFile.reset();
}

void PutDigits(char* out, std::size_t& used, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[used + static_cast<std::size_t>(i)] = char('0' + value % 10);
  used += static_cast<std::size_t>(width);
}

void PutTimestamp(char* out, std::size_t& used) {
  SYSTEMTIME t{};
  plat::GetLocalTime(&t);
  const struct {
    unsigned value;
    int width;
    char after;
  } parts[] = {{t.wYear, 4, '-'},   {t.wMonth, 2, '-'},  {t.wDay, 2, ' '},         {t.wHour, 2, ':'},
               {t.wMinute, 2, ':'}, {t.wSecond, 2, '.'}, {t.wMilliseconds, 3, ' '}};
  for (const auto& part : parts) {
    PutDigits(out, used, part.value, part.width);
    out[used++] = part.after;
  }
}

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD and a line
// break a blank, so that one event stays one line.
void PutUtf8(char* out, std::size_t& used, const char16_t* text, std::size_t length) {
  const char16_t* const end = text + length;
  for (const char16_t* p = text; p != end; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c < 0xDC00 && p + 1 != end && p[1] >= 0xDC00 && p[1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (*++p - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c == u'\r' || c == u'\n') c = u' ';
    if (c < 0x80) {
      out[used++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[used++] = static_cast<char>(0xC0 | (c >> 6));
      out[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[used++] = static_cast<char>(0xE0 | (c >> 12));
      out[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out[used++] = static_cast<char>(0xF0 | (c >> 18));
      out[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[used++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// Nothing is buffered in the process: each line goes to the system in one
// write, so it survives the process being killed after it.
void WriteLine(const char16_t* text) {
  if (!logFile) return;
  const DWORD savedError = plat::GetLastError();
  char bytes[kLineBytes];
  std::size_t used = 0;
  PutTimestamp(bytes, used);
  std::size_t length = 0;
  StringLength(text, kLogLineChars, &length);
  while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  PutUtf8(bytes, used, text, length);
  bytes[used++] = '\r';
  bytes[used++] = '\n';
  DWORD written = 0;
  if (!plat::WriteFile(logFile.get(), bytes, static_cast<DWORD>(used), &written))
    ReportFailure(plat::GetLastError());
  else if (written != used)
    ReportFailure(ERROR_DISK_FULL);
  plat::SetLastError(savedError);
}

void FormatLine(char16_t (&line)[kLogLineChars], const char16_t* format, std::initializer_list<FormatArg> args) {
  const std::size_t count = args.size() < kLogMaxArgs ? args.size() : kLogMaxArgs;
  FormatArg list[kLogMaxArgs] = {0, 0, 0, 0, 0, 0, 0, 0};
  char16_t cut[kLogMaxArgs][kLogFieldChars];
  for (std::size_t i = 0; i < count; ++i) {
    list[i] = args.begin()[i];
    std::size_t length = 0;
    if (list[i].kind != FormatArg::Kind::Text || list[i].text == nullptr ||
        StringLength(list[i].text, kLogFieldChars + 1, &length) == S_OK)
      continue;
    StringCopy(cut[i], kLogFieldChars, list[i].text);
    MarkCut(cut[i], kLogFieldChars);
    list[i].text = cut[i];
  }
  if (StringPrintfList(line, kLogLineChars, format, list, count) == STRSAFE_E_INSUFFICIENT_BUFFER)
    MarkCut(line, kLogLineChars);
}

// The argument as it stands, "\"\"" for an empty one, or null when its blanks
// need quotes.
const char16_t* UnquotedForm(const char16_t* argument) {
  if (argument[0] == u'\0') return u"\"\"";
  for (const char16_t* c = argument; *c != u'\0'; ++c)
    if (*c == u' ' || *c == u'\t') return nullptr;
  return argument;
}

// The arguments as one line, those with blanks in quotes.
void ComposeCommandLine(char16_t (&line)[kLogFieldChars], int argc, const char16_t* const* argv) {
  line[0] = u'\0';
  bool fits = true;
  for (int i = 0; i < argc && fits; ++i) {
    if (argv[i] == nullptr) continue;
    if (i > 0) fits = StringCat(line, kLogFieldChars, u" ") == S_OK;
    const char16_t* plain = UnquotedForm(argv[i]);
    if (plain != nullptr) {
      fits = fits && StringCat(line, kLogFieldChars, plain) == S_OK;
    } else {
      fits = fits && StringCat(line, kLogFieldChars, u"\"") == S_OK &&
             StringCat(line, kLogFieldChars, argv[i]) == S_OK && StringCat(line, kLogFieldChars, u"\"") == S_OK;
    }
  }
  if (!fits) MarkCut(line, kLogFieldChars);
}

const char16_t* MeaningOf(int exitCode) {
  switch (exitCode) {
    case 0:
      return u"done";
    case 1:
      return u"failed";
    case 3010:
      return u"done, a restart is needed to finish";
  }
  return u"unknown";
}

}  // namespace

SetupLog::SetupLog(const char16_t* path, int argc, const char16_t* const* argv) {
  if (path == nullptr || path[0] == u'\0') return;
  const DWORD savedError = plat::GetLastError();
  logPath = path;
  // Others may read the log while the run goes on, or append to it.
  HANDLE file = plat::CreateFileW(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) {
    ReportFailure(plat::GetLastError());
  } else {
    logFile.reset(file);
    startTick = plat::GetTickCount64();
    char16_t commandLine[kLogFieldChars];
    ComposeCommandLine(commandLine, argc, argv);
    Log(u"corvsetup %s started: %s", kToolVersion, commandLine);
  }
  plat::SetLastError(savedError);
}

SetupLog::~SetupLog() {
  logFile.reset();
  logPath = nullptr;
}

bool SetupLogOpen() { return static_cast<bool>(logFile); }

void LogLineArgs(const char16_t* format, std::initializer_list<FormatArg> args) {
  char16_t line[kLogLineChars];
  FormatLine(line, format, args);
  WriteLine(line);
}

void LogResultArgs(DWORD code, const char16_t* format, std::initializer_list<FormatArg> args) {
  char16_t line[kLogLineChars];
  FormatLine(line, format, args);
  const DWORD savedError = plat::GetLastError();
  char16_t result[kErrorTextChars + 32];
  if (code == ERROR_SUCCESS) {
    StringCopy(result, kErrorTextChars + 32, u": ok");
  } else {
    char16_t text[kErrorTextChars];
    ErrorText(code, text);
    StringPrintf(result, kErrorTextChars + 32, text[0] != u'\0' ? u": error %lu (%s)" : u": error %lu", code, text);
  }
  plat::SetLastError(savedError);
  if (StringCat(line, kLogLineChars, result) == STRSAFE_E_INSUFFICIENT_BUFFER) MarkCut(line, kLogLineChars);
  WriteLine(line);
}

void LogExitCode(int exitCode) {
  if (!SetupLogOpen()) return;
  const auto elapsed = static_cast<unsigned long>(plat::GetTickCount64() - startTick);
  Log(u"exit code %i (%s) after %lu ms", exitCode, MeaningOf(exitCode), elapsed);
}

const char16_t* RootNameOf(HKEY root) {
  if (root == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
  if (root == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
  return u"(key)";
}
