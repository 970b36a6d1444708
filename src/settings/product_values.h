// The product's own values in its registry key: "AppPath", the installation
// folder, which the installer writes per user; and "EventID", the install
// event ID, looked for per machine, then per user, and created when missing.
#pragma once

#include "common/product_layout.h"
#include "platform/win.h"

inline constexpr int kEventIdCapacity = 100;

const char16_t* ProductKeyPath(bool machine);

// Reads a value of any type as raw UTF-16 characters. *count is on entry the
// buffer's capacity in characters; after success the characters read, the
// stored NUL included; after a too-small buffer, the characters needed;
// otherwise unchanged. The buffer (may be null) always ends holding a
// NUL-terminated string, the empty one whenever the read failed.
bool ReadProductValue(bool machine, const char16_t* name, char16_t* buffer, int* count);

// Writes REG_SZ (the text and its NUL), REG_MULTI_SZ (through the empty string
// that ends the list) or REG_DWORD (4 bytes).
bool WriteProductValue(bool machine, const char16_t* name, const void* data, DWORD type);

// AppPath from the per-user key. When it is missing or empty, false with
// ERROR_PATH_NOT_FOUND; when it is not a plain folder path, false with
// ERROR_BAD_PATHNAME; when it is longer than LongestAppPath() (the paths under
// it would not all fit), false with ERROR_FILENAME_EXCED_RANGE. The buffer
// holds the empty string after any of these.
bool ReadAppPath(char16_t* buffer, int capacity);
// kLongestAppPath, the characters an AppPath may have.
int LongestAppPath();
// The AppPath a sequence works with, or that it has none, in the setup log.
void LogAppPath(const char16_t* appPath);

struct EventId {
  char16_t text[kEventIdCapacity];
};
// The per-machine EventID, else the per-user one, else the empty string.
EventId ReadEventId();
// Makes sure an EventID exists: when neither key holds one that reads, a new
// UUID is stored per machine, or per user when that is refused.
void EnsureEventId();
