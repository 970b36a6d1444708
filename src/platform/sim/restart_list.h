// The list of file operations pending for the next restart. MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT puts them where Windows puts them, into the
// simulated registry's PendingFileRenameOperations, and a restart carries
// them out on the simulated file system before any process runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win.h"

namespace sim {

class FileSystem;
class Registry;

inline constexpr char16_t kSessionManagerPath[] = u"HKLM\\System\\CurrentControlSet\\Control\\Session Manager";
inline constexpr char16_t kPendingRenamesValue[] = u"PendingFileRenameOperations";

// One entry of the list, as Windows stores it ("\??\" prefixes and the "!"
// marker included).
struct PendingOperation {
  std::u16string source;
  std::u16string target;
  bool operator==(const PendingOperation&) const = default;
};

class RestartList {
 public:
  RestartList(Registry& registry, FileSystem& files) : registry_(registry), files_(files) {}

  // Wine records a restart-time deletion or move whose source is missing, or
  // whose folders are, without looking; the restart then skips it. True makes
  // this machine refuse such an operation with the error a plain move gives.
  bool delayedChecksSource = false;

  // The list as stored; nullopt when the value is absent or is not a
  // well-formed list of pairs.
  std::optional<std::vector<PendingOperation>> Operations() const;
  // What the restart does with it: carried out in its order, then removed (as
  // Wine does it, see the definition).
  void CarryOut();

  // Platform side: MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT, by a process
  // with these rights; the Windows error code, ERROR_SUCCESS when it succeeds.
  DWORD Schedule(const char16_t* from, const char16_t* to, DWORD flags, bool elevated);

 private:
  Registry& registry_;
  FileSystem& files_;
};

}  // namespace sim
