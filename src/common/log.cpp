/*
 * Turns a directive string into a filter and writes the records that pass it through one spdlog
 * colour sink. At start-up settings_from picks colour and filter, and install publishes a Logger
 * built from them through g_logger; until then write produces no output. write first copies the
 * record to each live Capture, then loads the pointer, asks the filter and hands the line to the
 * sink. The filter of a published Logger never changes, so it is read without a lock, while
 * g_install_mutex orders the replacement of the pointer.
 */
#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace vidlark::log {

namespace {

// None alone would be ambiguous, so the flag separates two cases: "off" gives none with the flag
// set, an unknown word gives none with it clear. Case is ignored, so "WARN" works too.
std::optional<Level> parse_level(std::string_view s, bool& off) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  off = false;
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") {
    off = true;
    return std::nullopt;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// " INFO", " WARN": the level right-aligned to five columns, upper case.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Logger {
  Filter filter;
  std::unique_ptr<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>> sink;
};

std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

struct CaptureRegistry {
  std::mutex mutex;
  std::vector<std::vector<Record>*> active;
};
CaptureRegistry& captures() {
  static CaptureRegistry r;
  return r;
}
// Lets write skip the registry's mutex while no Capture lives. It changes only under that mutex,
// together with the list.
std::atomic<int> g_capture_count{0};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  size_t pos = 0;
  // The loop ends once pos is past the size. For "info," the second round starts at 5, equal to
  // the size, finds an empty rest and skips it.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view piece = spec.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    bool off = false;
    if (eq == std::string_view::npos) {
      // Without "=" the piece is tried as a level first and as a target only then: "debug" applies
      // to every target, while "vidlark_lib::gif" opens that target down to Trace.
      auto level = parse_level(piece, off);
      if (level || off) {
        f.directives_.push_back({"", level});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      // The split is at the first "=", so "a=b=info" leaves "b=info" as the level and voids the
      // whole list, as does "=info" with its empty target.
      std::string_view target = piece.substr(0, eq);
      std::string_view level_text = piece.substr(eq + 1);
      if (!valid_target(target)) return std::nullopt;
      auto level = parse_level(level_text, off);
      if (!level && !off) return std::nullopt;
      f.directives_.push_back({std::string(target), level});
    }
  }
  return f;
}

Filter Filter::fallback() {
  return *parse("vidlark=info");
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A plain text prefix, with no regard for "::": "vidlark" matches "vidlark_lib::audio", and
    // the empty target of a bare level matches every record with length 0.
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Later directives of equal specificity win, as a user adding one to a list expects.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // A winning directive without a level means "off". With "info,vidlark_lib::audio=off" the longer
  // target wins for audio records and drops them, while other targets pass from Info up.
  if (!best || !best->level) return false;
  return level >= *best->level;
}

Settings settings_from(std::optional<std::string> filter_var, std::optional<std::string> no_color) {
  Settings s;
  s.colour = !(no_color && !no_color->empty());
  if (!filter_var) {
    s.filter = Filter::fallback();
  } else if (filter_var->empty()) {
    // Parsing an empty value cannot fail: its one empty piece is skipped, leaving a filter without
    // directives, which allows nothing.
    s.filter = *Filter::parse("");
  } else if (auto parsed = Filter::parse(*filter_var)) {
    s.filter = std::move(*parsed);
  } else {
    s.filter = Filter::fallback();
  }
  return s;
}

namespace {
std::unique_ptr<Logger> make_logger(const Settings& settings, std::FILE* out) {
  auto logger = std::make_unique<Logger>();
  logger->filter = settings.filter;
  logger->sink = std::make_unique<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      out, settings.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter =
      std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag must be added before set_pattern, which compiles the pattern at once. There %* prints
  // the level, %^ and %$ bound the coloured part, and %n is the target, which write passes as the
  // logger name.
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  logger->sink->set_formatter(std::move(formatter));
  logger->sink->set_color(spdlog::level::info, "\033[32m");
  logger->sink->set_color(spdlog::level::warn, "\033[33m");
  return logger;
}
}  // namespace

Result<void> install(const Settings& settings, std::FILE* out) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load()) return make_error("a logger is already installed");
  g_logger.store(make_logger(settings, out).release());  // lives until the process ends
  return {};
}

void replace_for_testing(const Settings& settings, std::FILE* out) {
  static std::vector<std::unique_ptr<Logger>> retired;
  std::lock_guard lock(g_install_mutex);
  if (Logger* old = g_logger.exchange(make_logger(settings, out).release()))
    retired.emplace_back(old);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (g_capture_count.load() > 0) {
    auto& reg = captures();
    std::lock_guard lock(reg.mutex);
    for (auto* sinkv : reg.active)
      sinkv->push_back({level, std::string(target), std::string(message)});
  }
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (!l || !l->filter.allows(level, target)) return;
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  // The sink takes its own lock, so lines from several threads do not mix.
  l->sink->log(msg);
}

struct Capture::Impl {
  std::vector<Record> records;
};

Capture::Capture() : impl_(new Impl) {
  auto& reg = captures();
  std::lock_guard lock(reg.mutex);
  reg.active.push_back(&impl_->records);
  g_capture_count.fetch_add(1);
}

Capture::~Capture() {
  {
    auto& reg = captures();
    std::lock_guard lock(reg.mutex);
    // The list must lose this pointer before the records are deleted below, and under the lock
    // that write holds while pushing; otherwise a write on another thread could reach freed
    // memory.
    reg.active.erase(std::find(reg.active.begin(), reg.active.end(), &impl_->records));
    g_capture_count.fetch_sub(1);
  }
  delete impl_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(captures().mutex);
  return impl_->records;
}

// Searches a copy taken under the lock, so records written during the search are not seen.
bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  for (const auto& r : records())
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

bool Capture::contains_message(std::string_view message) const {
  for (const auto& r : records())
    if (r.message == message) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(captures().mutex);
  impl_->records.clear();
}

}  // namespace vidlark::log
