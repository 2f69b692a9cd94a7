#pragma once
// The notification-area icon with its menu. Handlers run on the event-loop (main) thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vidlark::shell {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// One menu row; a row with an empty id and text is a separator.
struct MenuEntry {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;        // "main"
  std::string tooltip;   // "影雀 Vidlark"
  std::string icon_png;  // the icon as PNG bytes
  std::vector<MenuEntry> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent& event)> on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Runs the menu item as a click would: for tests and for hosts that drive the menu themselves.
  virtual void activate_menu_item(std::string_view item_id) = 0;
  // Whether a tray host shows the icon now, so that the user can reach the program through it.
  virtual bool shown() const { return true; }
};

// Fails with a text when the icon or its menu cannot be created. Where no tray host runs, the
// icon is created and simply not shown.
Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayOptions options);

}  // namespace vidlark::shell
