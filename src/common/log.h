#pragma once
// The process-wide logger: one line per record on standard output with a UTC timestamp, the
// level, the target and the message. Which records are written is decided by a directive filter
// ("target=level,level,target"), read from VIDLARK_LOG, with "vidlark=info" as the fallback.
//
// Thread-safe: every function here may be called from any thread.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace vidlark::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Directive {
  std::string target;          // empty: every target
  std::optional<Level> level;  // none: "off"
};

class Filter {
 public:
  // Parses a comma-separated directive list; empty pieces are dropped. One malformed piece makes
  // the whole value unusable (none is returned).
  static std::optional<Filter> parse(std::string_view spec);
  static Filter fallback();  // "vidlark=info"

  // A record passes when the most specific directive whose target is a prefix of the record's
  // target allows its level. With no matching directive nothing passes.
  bool allows(Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

struct Settings {
  bool colour = true;
  Filter filter = Filter::fallback();
};

// The start-up decision: colours unless NO_COLOR holds a non-empty value; the filter from the
// variable's value (unset: fallback; set but empty: no directives at all; malformed: fallback).
Settings settings_from(std::optional<std::string> filter_var, std::optional<std::string> no_color);

inline constexpr const char* kFilterVariable = "VIDLARK_LOG";

// Installs the process-wide logger writing to `out`. Fails when one is installed already.
Result<void> install(const Settings& settings, std::FILE* out = stdout);

// Replaces any installed logger; only for tests, which check the output of several settings in
// one process. The previous logger is kept alive, since another thread may still be using it.
void replace_for_testing(const Settings& settings, std::FILE* out);

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}

// Sees every record written while it lives, before the filter; for tests that check log lines.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  bool contains_message(std::string_view message) const;
  void clear();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vidlark::log
