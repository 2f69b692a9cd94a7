#pragma once
// System-wide hotkeys. Handlers run on the event-loop (main) thread.

#include <functional>
#include <memory>

#include "core/shortcuts/accelerator.h"

namespace vidlark::shell {

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // False when the system refuses the combination (for example another program holds it).
  virtual bool register_shortcut(const shortcuts::Accelerator& accelerator,
                                 std::function<void(ShortcutState)> handler) = 0;
  // Releases every combination registered so far.
  virtual void unregister_all() = 0;
};

// The hotkeys of this desktop (X11 key grabs on Linux, RegisterHotKey on Windows), delivered
// through the main loop. Never null: without a display it refuses every registration.
std::unique_ptr<GlobalShortcuts> make_global_shortcuts();

}  // namespace vidlark::shell
