// The image's load configuration, which Windows reads before it loads the
// imported libraries. Its dependent-load flags (the field the SDK headers of
// this toolchain still call Reserved1) make the loader look for every
// imported library in the system folder only, never in the tool's own folder,
// on Windows 10 1607 and later. The link keeps the table by its name, and a
// step after the link points the image's load-configuration directory at it.
#include "platform/win.h"

namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 LoadConfiguration() {
  IMAGE_LOAD_CONFIG_DIRECTORY64 table{};
  table.Size = sizeof table;
  table.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return table;
}

}  // namespace

extern "C" constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = LoadConfiguration();
