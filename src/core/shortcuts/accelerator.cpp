/*
 * Turns hotkey text such as "Ctrl+Shift+R" into modifier flags and one canonical key name. The
 * parser cuts the text at each "+", trims the piece and looks it up first as a modifier, then as a
 * key. Lookups ignore ASCII case and map several spellings to one result, so equal hotkeys compare
 * equal however they were written. The first piece that fits neither table, or comes out of order,
 * makes the whole text invalid.
 */
#include "core/shortcuts/accelerator.h"

#include <array>
#include <cstddef>
#include <string>

namespace vidlark::shortcuts {
namespace {

// ASCII only and independent of the locale, unlike std::tolower; bytes of multi-byte characters
// pass through unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Strips the ends only, so "Ctrl + R" parses while "Page Up" keeps its inner space and matches no
// key.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Modifier { Ctrl, Shift, Alt, Super };

struct Alias {
  std::string_view spelling;
  Modifier modifier;
};

// Outside macOS the "Cmd or Ctrl" spellings mean Control; Command alone is the logo key.
constexpr std::array kModifiers{
    Alias{"ctrl", Modifier::Ctrl},          Alias{"control", Modifier::Ctrl},
    Alias{"cmdorctrl", Modifier::Ctrl},     Alias{"cmdorcontrol", Modifier::Ctrl},
    Alias{"commandorctrl", Modifier::Ctrl}, Alias{"commandorcontrol", Modifier::Ctrl},
    Alias{"shift", Modifier::Shift},        Alias{"alt", Modifier::Alt},
    Alias{"option", Modifier::Alt},         Alias{"super", Modifier::Super},
    Alias{"meta", Modifier::Super},         Alias{"cmd", Modifier::Super},
    Alias{"command", Modifier::Super},      Alias{"win", Modifier::Super},
    Alias{"windows", Modifier::Super},
};

struct KeyName {
  std::string_view spelling;
  std::string_view canonical;
};

// Names of keys other than letters, digits and function keys, including the web's
// KeyboardEvent.code spellings that pages tend to store.
constexpr std::array kKeys{
    KeyName{"space", "Space"},
    KeyName{"enter", "Enter"},
    KeyName{"return", "Enter"},
    KeyName{"tab", "Tab"},
    KeyName{"escape", "Escape"},
    KeyName{"esc", "Escape"},
    KeyName{"backspace", "Backspace"},
    KeyName{"delete", "Delete"},
    KeyName{"del", "Delete"},
    KeyName{"insert", "Insert"},
    KeyName{"ins", "Insert"},
    KeyName{"home", "Home"},
    KeyName{"end", "End"},
    KeyName{"pageup", "PageUp"},
    KeyName{"pgup", "PageUp"},
    KeyName{"pagedown", "PageDown"},
    KeyName{"pgdn", "PageDown"},
    KeyName{"up", "Up"},
    KeyName{"arrowup", "Up"},
    KeyName{"down", "Down"},
    KeyName{"arrowdown", "Down"},
    KeyName{"left", "Left"},
    KeyName{"arrowleft", "Left"},
    KeyName{"right", "Right"},
    KeyName{"arrowright", "Right"},
    KeyName{"printscreen", "PrintScreen"},
    KeyName{"print", "PrintScreen"},
    KeyName{"prtsc", "PrintScreen"},
    KeyName{"pause", "Pause"},
    KeyName{"-", "-"},
    KeyName{"minus", "-"},
    KeyName{"=", "="},
    KeyName{"equal", "="},
    KeyName{"[", "["},
    KeyName{"bracketleft", "["},
    KeyName{"]", "]"},
    KeyName{"bracketright", "]"},
    KeyName{";", ";"},
    KeyName{"semicolon", ";"},
    KeyName{"'", "'"},
    KeyName{"quote", "'"},
    KeyName{",", ","},
    KeyName{"comma", ","},
    KeyName{".", "."},
    KeyName{"period", "."},
    KeyName{"/", "/"},
    KeyName{"slash", "/"},
    KeyName{"\\", "\\"},
    KeyName{"backslash", "\\"},
    KeyName{"`", "`"},
    KeyName{"backquote", "`"},
};

// Compares the whole token, so a prefix such as "ctr" is no modifier.
std::optional<Modifier> modifier_of(std::string_view token) {
  for (const auto& alias : kModifiers)
    if (iequals(token, alias.spelling)) return alias.modifier;
  return std::nullopt;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Tries the forms that follow a pattern first, then the table. Letters come back in upper case and
// aliases in their canonical spelling, so "r", "R" and "KeyR" all give "R".
std::optional<std::string> key_of(std::string_view token) {
  if (token.size() == 1 && (is_letter(token[0]) || is_digit(token[0])))
    return std::string(1, upper(token[0]));
  // "KeyR" and "Digit5" as the web names the physical keys.
  if (token.size() == 4 && iequals(token.substr(0, 3), "key") && is_letter(token[3]))
    return std::string(1, upper(token[3]));
  if (token.size() == 6 && iequals(token.substr(0, 5), "digit") && is_digit(token[5]))
    return std::string(1, token[5]);
  // Function keys: "f" and one or two digits. A lone "F" was already taken as a letter above, and
  // no name in kKeys starts with "f", so returning early on a bad digit hides no other match.
  if (token.size() >= 2 && token.size() <= 3 && lower(token[0]) == 'f') {
    int n = 0;
    for (char c : token.substr(1)) {
      if (!is_digit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // The leading zero is refused so that each function key has a single spelling: "F5" passes,
    // "F05" does not. Two digits can reach 99, hence the upper bound.
    if (token[1] == '0' || n < 1 || n > 24) return std::nullopt;
    return "F" + std::to_string(n);
  }
  for (const auto& name : kKeys)
    if (iequals(token, name.spelling)) return std::string(name.canonical);
  return std::nullopt;
}

}  // namespace

// For "Ctrl+Shift+R" the pieces start at 0, 5 and 11; the first two set flags, the third becomes
// the key and, with no "+" after it, ends the loop. A repeated modifier just sets its flag again,
// so "Ctrl+Control+R" equals "Ctrl+R".
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator result;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // After a trailing "+" `start` equals the text's length, which substr accepts and answers with
    // an empty piece. Empty text takes the same way out.
    const std::string_view token = trim(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // An empty token is a dangling or doubled "+": the notation has no way to name the plus key.
    if (token.empty()) return std::nullopt;
    if (const auto modifier = modifier_of(token)) {
      if (have_key) return std::nullopt;  // modifiers come before the key
      switch (*modifier) {
        case Modifier::Ctrl:
          result.ctrl = true;
          break;
        case Modifier::Shift:
          result.shift = true;
          break;
        case Modifier::Alt:
          result.alt = true;
          break;
        case Modifier::Super:
          result.super = true;
          break;
      }
    } else {
      auto key = key_of(token);
      // Fails on an unknown name and on a second key, as in "A+B".
      if (!key || have_key) return std::nullopt;
      result.key = std::move(*key);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone, such as "Ctrl+Shift", are no hotkey.
  if (!have_key) return std::nullopt;
  return result;
}

}  // namespace vidlark::shortcuts
