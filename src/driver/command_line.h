// The command line of the tool: which operation runs, under which registry
// root, and the exit code it ends with.
#pragma once

#include "platform/win.h"

enum class RunMode { Install, Uninstall, StartRegistration, InstallRegister, UninstallUnregister };

struct CommandLine {
  RunMode mode = RunMode::Uninstall;
  bool purge = true;
  const char16_t* scope = u"user";    // points into the argument itself; never copied
  const char16_t* logPath = nullptr;  // "--log=<file>"; null or empty: no log
  bool help = false;                  // "--help", "-h" or "/?" anywhere: print the usage, change nothing
  bool version = false;               // "--version" anywhere: print the version, change nothing
};

// Reads argv[1..argc-1]; unknown arguments are ignored (RunTool names them) and the last mode,
// scope or log wins. argv[0] is never looked at.
CommandLine ParseCommandLine(int argc, const char16_t* const* argv);

// Whether the argument is one of the tool's options (a mode, scope, log,
// --purge, help or version), matched as ParseCommandLine matches it.
bool IsToolOption(const char16_t* argument);

// HKEY_CURRENT_USER for the scope text "user" exactly, HKEY_LOCAL_MACHINE for
// any other text.
HKEY RegistryScopeOf(const char16_t* scope);

// The whole run: parse, initialise COM, dispatch, release COM. Returns the
// process exit code (the install event page ends the process itself). A run
// asking for help or the version prints it and returns before anything else.
int RunTool(int argc, const char16_t* const* argv);
