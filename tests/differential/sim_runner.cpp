// Plays the scenarios of the differential table in the simulated Windows and
// prints what each run and each end state shows, as raw facts that
// differential.py reduces to the same text as the Wine side's.
//
//   differential_sim SCRIPT
//
// SCRIPT holds one step a line, its fields separated by tabs, texts in UTF-8
// and data in hexadecimal:
//   scenario NAME                   a fresh machine
//   tool DIR                        corvsetup.exe and Corvane.tlb are in DIR
//   folder PATH
//   file PATH HEX
//   readonly PATH
//   value KEY NAME TYPE HEX
//   hold PATH / release PATH        a process the Restart Manager cannot close
//   run ARG...                      the tool with these arguments
//   restart
//   state                           every file and every registry value
// The output has the same form: one fact a line, tab-separated.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "platform/sim/names.h"
#include "platform/sim/sim.h"

namespace {

// The type library the Wine side places beside the tool, as it declares itself.
constexpr GUID kTypeLibraryId = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
constexpr GUID kConnectionInterfaceId = {0x6A1D4F82, 0x3C5B, 0x4E97, {0xB2, 0x08, 0x91, 0xE7, 0xD3, 0xC5, 0xA4, 0xF6}};

// The tool's own files, which the state leaves out.
std::vector<std::u16string> toolFiles;

bool SameFile(const std::u16string& a, const std::u16string& b) { return sim::SameName(a, b); }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) { return ToHex(std::string(bytes.begin(), bytes.end())); }

void PrintKey(const sim::Key* key, const std::u16string& path) {
  for (const sim::Value& v : key->values)
    std::cout << "value\t" << sim::Utf8(path) << '\t' << sim::Utf8(v.name) << '\t' << v.type << '\t' << ToHex(v.data)
              << '\n';
  if (key->values.empty() && key->subkeys.empty()) std::cout << "key\t" << sim::Utf8(path) << '\n';
  for (const auto& sub : key->subkeys) PrintKey(sub.get(), path + u"\\" + sub->name);
}

void PrintState() {
  sim::Machine& m = sim::machine();
  for (const auto& [path, content] : m.files.Listing())
    if (std::none_of(toolFiles.begin(), toolFiles.end(), [&](const std::u16string& t) { return SameFile(t, path); }))
      std::cout << "file\t" << sim::Utf8(path) << '\t' << ToHex(content)
                << (m.files.ReadOnly(path) ? "\tread-only" : "") << '\n';
  sim::Registry& registry = m.registry;
  PrintKey(registry.RootOf(HKEY_LOCAL_MACHINE), u"HKEY_LOCAL_MACHINE");
  PrintKey(registry.RootOf(HKEY_CURRENT_USER), u"HKEY_CURRENT_USER");
  // What each running application went through and what it read at its last
  // start; the holders of "hold" stand for files held, not for applications.
  for (const sim::Process& process : m.processes.All()) {
    if (process.image.empty()) continue;
    std::string loaded;
    for (const auto& [path, content] : process.loaded) loaded += sim::Utf8(path) + "=" + content + "\n";
    std::cout << "app\t" << sim::Utf8(process.name) << '\t' << process.shutdowns << '\t' << process.starts << '\t'
              << ToHex(loaded) << '\n';
  }
  std::string leaks = sim::Leaks();
  if (!leaks.empty()) std::cout << "leaks\t" << leaks << '\n';
}

void Run(const std::vector<std::string>& fields) {
  sim::Machine& m = sim::machine();
  std::vector<std::u16string> args = {m.modulePath};
  for (std::size_t i = 1; i < fields.size(); ++i) args.push_back(sim::Utf16(fields[i]));
  std::vector<const char16_t*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  m.standardOutput.clear();
  m.standardError.clear();
  m.executions.clear();
  int exitCode = 0;
  try {
    exitCode = RunTool(static_cast<int>(argv.size()), argv.data());
  } catch (const sim::ProcessExit& exit) {
    exitCode = exit.status;
    m.comDepth = 0;  // the process ended, and its apartment with it
  }
  std::cout << "exit\t" << exitCode << '\n';
  std::cout << "stdout\t" << ToHex(sim::Utf8(m.standardOutput)) << '\n';
  std::cout << "stderr\t" << ToHex(sim::Utf8(m.standardError)) << '\n';
  for (const sim::ShellExecution& e : m.executions)
    std::cout << "shell\t" << sim::Utf8(e.verb) << '\t' << ToHex(sim::Utf8(e.file)) << '\n';
}

void Step(const std::vector<std::string>& f) {
  sim::Machine& m = sim::machine();
  const std::string& what = f[0];
  if (what == "scenario") {
    sim::Reset();
    std::cout << "scenario\t" << f.at(1) << '\n';
  } else if (what == "tool") {
    std::u16string folder = sim::Utf16(f.at(1));
    m.modulePath = folder + u"\\corvsetup.exe";
    // The files are there, as on the Wine side, and left out of the state.
    toolFiles = {m.modulePath, folder + u"\\Corvane.tlb"};
    for (const std::u16string& path : toolFiles) m.files.AddFile(path, "tool");
    sim::TypeLibraryFile library;
    library.id = kTypeLibraryId;
    // The Wine side's library (tests/e2e/fixtures/corvane.idl, built for
    // Win64): its description and automation interface, registered with the
    // flag of a library that has a disk image.
    library.description = u"Corvane Library";
    library.flags = 8;
    library.interfaces = {kConnectionInterfaceId};
    library.interfaceNames = {u"ICorvaneConnection"};
    m.typeLibraries.AddFile(folder + u"\\Corvane.tlb", library);
  } else if (what == "folder") {
    m.files.AddFolder(sim::Utf16(f.at(1)));
  } else if (what == "file") {
    std::vector<std::uint8_t> content = FromHex(f.at(2));
    m.files.AddFile(sim::Utf16(f.at(1)), std::string(content.begin(), content.end()));
  } else if (what == "value") {
    m.registry.SetValue(sim::Utf16(f.at(1)), sim::Utf16(f.at(2)), static_cast<DWORD>(std::stoul(f.at(3))),
                        FromHex(f.at(4)));
  } else if (what == "readonly") {
    m.files.SetReadOnly(sim::Utf16(f.at(1)), true);
  } else if (what == "hold") {
    // The Wine side's holder opens the file for reading, sharing nothing.
    m.processes.Hold(sim::Utf16(f.at(1)), false, 1, {}, sim::HoldKind::SharedRead);
  } else if (what == "app") {
    // "<kind>" opens its files for reading, "<kind>:loaded" loads them as libraries.
    std::string kind = f.at(2);
    const std::size_t colon = kind.find(':');
    const bool loaded = colon != std::string::npos && kind.substr(colon + 1) == "loaded";
    if (colon != std::string::npos) kind = kind.substr(0, colon);
    std::vector<std::u16string> paths;
    for (std::size_t i = 4; i < f.size(); ++i) paths.push_back(sim::Utf16(f[i]));
    m.processes.Run(kind == "reboot"     ? sim::ProcessKind::NeedsReboot
                    : kind == "closable" ? sim::ProcessKind::Closable
                                         : sim::ProcessKind::Restartable,
                    paths, sim::Utf16(f.at(1)), sim::Utf16(f.at(3)),
                    loaded ? sim::HoldKind::Image : sim::HoldKind::SharedRead);
  } else if (what == "release") {
    m.processes.Release(sim::Utf16(f.at(1)));
  } else if (what == "run") {
    std::cout << "run\n";
    Run(f);
  } else if (what == "restart") {
    sim::Restart();
    std::cout << "restart\n";
  } else if (what == "state") {
    std::cout << "state\n";
    PrintState();
  } else {
    std::cerr << "unknown step: " << what << '\n';
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: differential_sim SCRIPT\n";
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    std::cerr << "cannot read " << argv[1] << '\n';
    return 2;
  }
  std::string line;
  while (std::getline(script, line))
    if (!line.empty()) Step(Fields(line));
  return 0;
}
