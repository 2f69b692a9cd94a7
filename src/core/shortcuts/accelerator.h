#pragma once
// Hotkey notation: modifiers and one key joined by "+", as the configuration stores them
// ("Ctrl+Shift+R"). Portable: each backend maps the key names below to its own key codes.

#include <optional>
#include <string>
#include <string_view>

namespace vidlark::shortcuts {

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab", "Escape",
  // "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left",
  // "Right", "PrintScreen", "Pause", and the punctuation keys by their US-layout character
  // ("-", "=", "[", "]", ";", "'", ",", ".", "/", "\\", "`").
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

// None when the text does not name exactly one key with any number of known modifiers.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace vidlark::shortcuts
