// Any argument vector, run whole in the simulated Windows over a small
// installation: the exit code is one the tool can give, nothing is left open.
#include <vector>

#include "driver/command_line.h"
#include "fuzz_input.h"
#include "platform/sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Reset();
  sim::machine().registry.SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", u"C:\\Corvane");

  // Arguments are separated by a NUL character in the input.
  const std::u16string all = TextFrom(data, size);
  std::vector<std::u16string> args{u"corvsetup.exe"};
  std::u16string current;
  for (char16_t c : all) {
    if (c == u'\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  args.push_back(current);
  std::vector<const char16_t*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());

  int code = -1;
  try {
    code = RunTool(static_cast<int>(argv.size()), argv.data());
  } catch (const sim::ProcessExit& exit) {
    code = exit.status;
  }
  FUZZ_CHECK(code == 0 || code == 1 || code == 3010);
  FUZZ_CHECK(sim::Leaks().empty());
  return 0;
}
