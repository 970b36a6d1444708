// The simulated file system, the Restart Manager and the list of operations
// pending for the next restart.
#pragma once

namespace sim {

class FileSystem {
 public:
  int OpenSessions() const { return 0; }
};

}  // namespace sim
