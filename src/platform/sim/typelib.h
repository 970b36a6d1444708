// The simulated type library loader and its registrations.
#pragma once

namespace sim {

class TypeLibraries {
 public:
  int OpenInterfaces() const { return 0; }
};

}  // namespace sim
