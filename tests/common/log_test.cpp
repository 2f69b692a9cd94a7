/*
 * Checks logging from the filter text down to the bytes written. The first tests parse filter
 * specifications and environment values and ask which level and target pairs pass. The output
 * tests point the logger at a memory stream, log through the public functions and match the
 * collected text. The logger's target is shared by the whole process, so each capture must turn it
 * away from the stream before closing it.
 */
#include <cstdio>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"

namespace vidlark::log {
namespace {

// Targets match by plain text prefix, not by whole module names: "vidlark" covers
// "vidlark_lib::config", and "vidlark_lib::audio=off" silences "vidlark_lib::audio2" too. A target
// without a level lets even Trace through, and an empty specification lets nothing through.
TEST(LogFilter, DirectivesMatchByPrefixAndTheMostSpecificWins) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"vidlark=info", Level::Info, "vidlark_lib::config", true},
      {"vidlark=info", Level::Warn, "vidlark_lib", true},
      {"vidlark=info", Level::Debug, "vidlark_lib", false},
      {"vidlark=info", Level::Warn, "webkit", false},
      {"vidlark=info", Level::Error, "shell::ipc", false},
      {"warn", Level::Warn, "anything", true},
      {"warn", Level::Info, "vidlark_lib", false},
      {"warn,vidlark_lib::recorder=debug", Level::Debug, "vidlark_lib::recorder", true},
      {"warn,vidlark_lib::recorder=debug", Level::Info, "vidlark_lib::config", false},
      {"vidlark_lib=info,vidlark_lib::audio=off", Level::Warn, "vidlark_lib::audio", false},
      {"vidlark_lib=info,vidlark_lib::audio=off", Level::Info, "vidlark_lib::audio2", false},
      {"vidlark_lib=info,vidlark_lib::audio=off", Level::Info, "vidlark_lib::gif", true},
      {"vidlark_lib::gif", Level::Trace, "vidlark_lib::gif", true},
      {"vidlark_lib::gif", Level::Info, "vidlark_lib::config", false},
      {"VIDLARK=INFO", Level::Info, "vidlark_lib", false},  // targets are case-sensitive
      {"vidlark=INFO", Level::Info, "vidlark_lib", true},   // level names are not
      {",,vidlark=warn,", Level::Warn, "vidlark_lib", true},
      {"", Level::Error, "vidlark_lib", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.spec << " " << c.target;
  }
  // A single bad piece refuses the whole text: "x=info,%%" fails although its first half is valid.
  for (const char* bad : {"vidlark=loud", "=info", "a=b=c", "vid lark", "vidlark=", "x=info,%%"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

// The first argument is the filter text and the second the value of NO_COLOR; an absent optional
// means that the variable is unset.
TEST(LogSettings, FromTheEnvironmentValues) {
  auto none = std::optional<std::string>();
  // Unset: the fallback.
  EXPECT_TRUE(settings_from(none, none).filter.allows(Level::Info, "vidlark_lib"));
  EXPECT_FALSE(settings_from(none, none).filter.allows(Level::Info, "webkit"));
  // Set but empty: nothing of ours at all.
  EXPECT_FALSE(settings_from(std::string(""), none).filter.allows(Level::Warn, "vidlark_lib"));
  // One malformed piece: the whole value gives way to the fallback.
  auto mixed = settings_from(std::string("warn,vidlark=loud"), none);
  // Had the valid "warn" piece been kept, both answers would be the other way round: Info from
  // vidlark_lib blocked and Warn from "other" allowed.
  EXPECT_TRUE(mixed.filter.allows(Level::Info, "vidlark_lib"));
  EXPECT_FALSE(mixed.filter.allows(Level::Warn, "other"));
  // Colours unless NO_COLOR holds something.
  EXPECT_TRUE(settings_from(none, none).colour);
  EXPECT_TRUE(settings_from(none, std::string("")).colour);
  EXPECT_FALSE(settings_from(none, std::string("1")).colour);
}

// Runs the body with the logger writing to memory and returns what was written. It leaves the
// logger silent on stderr instead of restoring the earlier settings.
std::string capture_output(const Settings& settings, const std::function<void()>& body) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  replace_for_testing(settings, f);
  body();
  // Comes before the fclose, or the logger would keep a pointer to a closed stream.
  replace_for_testing(Settings{false, *Filter::parse("")}, stderr);
  // Closing flushes the stream and makes data and size final, so the string is built only
  // afterwards. The buffer then belongs to the caller and has to be freed.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

TEST(LogOutput, LineLayoutWithAndWithoutColour) {
  const std::string plain = capture_output(Settings{false, Filter::fallback()}, [] {
    info("vidlark_lib::config", "配置已加载");
    warn("vidlark_lib::recorder", "编码失败: {}", "x");
    info("webkit", "hidden");
  });
  // The whole output must match, so this also proves that the webkit line was filtered out. Of the
  // two spaces before the level, one separates and one pads the name to five characters.
  const std::regex plain_re(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO vidlark_lib::config: 配置已加载\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN vidlark_lib::recorder: 编码失败: "
      "x\n");
  EXPECT_TRUE(std::regex_match(plain, plain_re)) << plain;

  const std::string coloured = capture_output(Settings{true, Filter::fallback()},
                                              [] { info("vidlark_lib", "影雀 Vidlark 启动"); });
  // The padding space lies inside the colour codes. A search is enough here, as the timestamp
  // before it varies.
  EXPECT_NE(coloured.find("\033[32m INFO\033[m vidlark_lib: 影雀 Vidlark 启动\n"),
            std::string::npos)
      << coloured;
}

// Eight threads write 200 lines each, so 1600 complete lines are expected. The long tail of x
// makes a line that was written in pieces likely to be caught.
TEST(LogOutput, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string out = capture_output(Settings{false, Filter::fallback()}, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          info("vidlark_lib", "thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    // All writers must have finished before capture_output takes the stream away.
    for (auto& th : threads) th.join();
  });
  const std::regex line_re(".*Z  INFO vidlark_lib: thread \\d line \\d+ x{200}");
  size_t count = 0, start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    // Also requires the last line to end in a newline; without the stop, the npos would spoil the
    // arithmetic below.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line_re));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vidlark::log
