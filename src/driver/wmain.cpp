// The console entry of corvsetup.exe: hands the wide arguments, which are
// UTF-16 on Windows, to the tool as char16_t.
#include "driver/command_line.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows arguments are UTF-16");

int wmain(int argc, wchar_t** argv) { return RunTool(argc, reinterpret_cast<const char16_t* const*>(argv)); }
