#include "common/setup_log.h"

#include "common/final_path.h"
#include "platform/handles.h"

namespace {

constexpr char16_t kToolVersion[] = CORV_TOOL_VERSION;
constexpr std::size_t kMarkerChars = sizeof kLogCutMarker / sizeof kLogCutMarker[0] - 1;
// "2026-12-16 09:30:00.123 ", then up to 3 bytes of UTF-8 for each UTF-16
// unit of the line, then CR LF.
constexpr std::size_t kTimestampBytes = 24;
constexpr std::size_t kLineBytes = kTimestampBytes + kLogLineChars * 3 + 2;
constexpr std::size_t kErrorTextChars = 512;
constexpr std::size_t kLogPathCapacity = 1024;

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

bool SameName(const char16_t* a, int aChars, const char16_t* b) {
  return plat::CompareStringOrdinal(a, aChars, b, -1, TRUE) == CSTR_EQUAL;
}

// A name Windows gives to a device in every folder: CON, PRN, AUX, NUL, COM0
// to COM9 and LPT0 to LPT9 (with the superscript digits 1 to 3), CONIN$ and
// CONOUT$, whatever extension or trailing blanks follow.
bool IsDeviceName(const char16_t* name, int length) {
  int base = 0;
  while (base < length && name[base] != u'.' && name[base] != u':') ++base;
  while (base > 0 && name[base - 1] == u' ') --base;
  for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (SameName(name, base, device)) return true;
  if (base != 4 || !(SameName(name, 3, u"COM") || SameName(name, 3, u"LPT"))) return false;
  const char16_t digit = name[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

bool HasDeviceName(const char16_t* path) {
  for (const char16_t* start = path;;) {
    const char16_t* end = start;
    while (*end != u'\0' && *end != u'\\' && *end != u'/') ++end;
    if (IsDeviceName(start, static_cast<int>(end - start))) return true;
    if (*end == u'\0') return false;
    start = end + 1;
  }
}

// The last component of a path, after its last backslash.
const char16_t* NameOf(const char16_t* path) {
  const char16_t* name = path;
  for (const char16_t* c = path; *c != u'\0'; ++c)
    if (*c == u'\\') name = c + 1;
  return name;
}

bool IsRunFileName(const char16_t* name, const RunNames& run) {
  for (int i = 0; i < run.fileCount; ++i)
    if (SameName(name, -1, run.fileNames[i])) return true;
  char16_t tool[kLogPathCapacity];
  const DWORD length = plat::GetModuleFileNameW(nullptr, tool, kLogPathCapacity);
  return length > 0 && length < kLogPathCapacity && SameName(name, -1, NameOf(tool));
}

// Opens the log for appending when it is a plain disk file (see SetupLog);
// otherwise the error that refuses it, and no file is opened.
DWORD OpenPlainLogFile(const char16_t* path, const RunNames& run, plat::UniqueFile* log) {
  if (!IsPlainFolderPath(path) || HasDeviceName(path)) return ERROR_BAD_PATHNAME;
  char16_t full[kLogPathCapacity];
  const DWORD fullLength = plat::GetFullPathNameW(path, kLogPathCapacity, full);
  if (fullLength == 0) return plat::GetLastError();
  if (fullLength >= kLogPathCapacity) return ERROR_FILENAME_EXCED_RANGE;
  const char16_t* name = NameOf(full);
  if (name == full || *name == u'\0') return ERROR_BAD_PATHNAME;
  if (IsRunFileName(name, run)) return ERROR_ACCESS_DENIED;

  // The folder, itself and not what a link there points to, held so it
  // cannot be renamed or replaced until the file is open.
  char16_t folder[kLogPathCapacity];
  StringCopy(folder, kLogPathCapacity, full);
  // The root of a drive keeps its backslash.
  folder[name - full == 3 ? 3 : name - full - 1] = u'\0';
  plat::UniqueFile heldFolder;
  BY_HANDLE_FILE_INFORMATION information{};
  if (DWORD error = OpenNameItself(folder, FILE_SHARE_READ | FILE_SHARE_WRITE, &heldFolder, &information);
      error != ERROR_SUCCESS)
    return error == ERROR_FILE_NOT_FOUND && !heldFolder ? ERROR_PATH_NOT_FOUND : error;
  char16_t folderFinal[kFinalPathCapacity];
  if (DWORD error = FinalPathOf(heldFolder.get(), folderFinal); error != ERROR_SUCCESS) return error;
  if (NameIsLink(folder, information.dwFileAttributes)) return ERROR_REPARSE_POINT_ENCOUNTERED;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_PATH_NOT_FOUND;

  // Others may read the log while the run goes on, append to it, or move or
  // delete it: the log never stands in the way of a file operation.
  plat::UniqueFile file(plat::CreateFileW(full, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file) return plat::GetLastError();
  if (!plat::GetFileInformationByHandle(file.get(), &information)) return plat::GetLastError();
  char16_t fileFinal[kFinalPathCapacity];
  if (DWORD error = FinalPathOf(file.get(), fileFinal); error != ERROR_SUCCESS) return error;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ERROR_REPARSE_POINT_ENCOUNTERED;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
  if (information.nNumberOfLinks != 1) return ERROR_TOO_MANY_LINKS;
  // In the folder checked above, by the name it has there (a short name given
  // on the command line ends up as the long one).
  const char16_t* finalName = NameDirectlyIn(fileFinal, folderFinal);
  if (finalName == nullptr) return ERROR_REPARSE_POINT_ENCOUNTERED;
  if (IsRunFileName(finalName, run)) return ERROR_ACCESS_DENIED;
  *log = std::move(file);
  return ERROR_SUCCESS;
}

}  // namespace

SetupLog* SetupLog::active_ = nullptr;

SetupLog::SetupLog(const char16_t* path, const RunNames& run) : path_(path), run_(run) {
  if (path == nullptr || path[0] == u'\0') return;
  const DWORD savedError = plat::GetLastError();
  const DWORD refused = OpenPlainLogFile(path, run, &file_);
  if (refused != ERROR_SUCCESS) {
    ReportFailure(refused);
  } else {
    active_ = this;
    startTick_ = plat::GetTickCount64();
    char16_t commandLine[kLogFieldChars];
    ComposeCommandLine(commandLine, run.argc, run.argv);
    Line(u"corvsetup %s started: %s", {kToolVersion, commandLine});
  }
  plat::SetLastError(savedError);
}

SetupLog::~SetupLog() {
  if (active_ == this) active_ = nullptr;
}

SetupLog* SetupLog::Active() { return active_ != nullptr && active_->file_ ? active_ : nullptr; }

void SetupLog::Line(const char16_t* format, std::initializer_list<FormatArg> args) {
  char16_t line[kLogLineChars];
  FormatLine(line, format, args);
  Write(line);
}

void SetupLog::Result(DWORD code, const char16_t* format, std::initializer_list<FormatArg> args) {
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
  Write(line);
}

void SetupLog::ExitCode(int exitCode) {
  const auto elapsed = static_cast<unsigned long>(plat::GetTickCount64() - startTick_);
  Line(u"exit code %i (%s) after %lu ms", {exitCode, MeaningOf(exitCode), elapsed});
}

// Nothing is buffered in the process: each line goes to the system in one
// write, so it survives the process being killed after it.
void SetupLog::Write(const char16_t* text) {
  if (!file_) return;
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
  if (!plat::WriteFile(file_.get(), bytes, static_cast<DWORD>(used), &written))
    ReportFailure(plat::GetLastError());
  else if (written != used)
    ReportFailure(ERROR_DISK_FULL);
  plat::SetLastError(savedError);
}

// One whole line, in pieces so that no buffer can cut the path or lose the
// error code, whatever the path holds.
void SetupLog::ReportFailure(DWORD error) {
  char16_t code[32];
  StringPrintf(code, 32, u"\": error %lu\n", error);
  plat::WriteStandardError(u"corvsetup: cannot write the log \"");
  plat::WriteStandardError(path_);
  plat::WriteStandardError(code);
  file_.reset();
}

const char16_t* RootNameOf(HKEY root) {
  if (root == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
  if (root == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
  if (root == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
  return u"(key)";
}
