#pragma once
// One running copy of the program per user session: a later start hands over to the running one
// (which brings its main window forward) and ends.

#include <functional>
#include <memory>
#include <string>

namespace vidlark::shell {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;  // gives the claim up
};

// Claims `identifier` for this process: its name on the session bus, or, without a bus, a lock
// file in the runtime folder. Null when another process holds the claim; on the bus that one has
// then been asked to come forward. When neither can be used the program runs unclaimed (a guard
// holding nothing, with a warning logged). `on_activate` runs on the main loop each time a later
// start asks this process to come forward.
std::unique_ptr<InstanceGuard> claim_instance(const std::string& identifier,
                                              std::function<void()> on_activate);

}  // namespace vidlark::shell
