/*
 * Pins down the JSON form of the settings record: the exact text written in the pretty and compact
 * forms, and the exact error for each kind of input that is refused. Reading is tested by two
 * routes, parse_config_json for text, whose errors end in a line and column, and config_from_value
 * for JSON that is already parsed, whose errors have no position. Most variants are made by
 * with(), which edits one place in the default text. The last test joins both directions by
 * reading back what was written.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "support/temp_dir.h"

namespace vidlark::config {
namespace {

using test::ScopedEnv;

// The default record with HOME unset, hence the relative output folder. The positions in the
// expected errors count the lines and columns of this text, so adding, moving or re-indenting a
// line shifts them.
const char* const kDefaultPretty = R"({
  "fps": 30,
  "bitrate_kbps": 4000,
  "codec": "h264",
  "capture_mode": "region",
  "capture_region": null,
  "monitor_id": null,
  "resolution": "1080p",
  "record_system_audio": true,
  "record_microphone": false,
  "record_webcam": false,
  "webcam_pip": false,
  "pip_position": "bottom-right",
  "pip_size": 0.2,
  "enable_annotation": true,
  "enable_watermark": false,
  "watermark_text": "影雀",
  "output_dir": "影雀",
  "output_format": "mp4",
  "max_duration_min": 10,
  "segment_interval_min": 5,
  "scheduled_start": null,
  "scheduled_end": null,
  "hotkey_start": "Ctrl+Shift+R",
  "hotkey_stop": "Ctrl+Shift+S",
  "hotkey_pause": "Ctrl+Shift+P"
})";

// The same keys in the same order, with no whitespace between the tokens.
const char* const kDefaultCompact =
    R"({"fps":30,"bitrate_kbps":4000,"codec":"h264","capture_mode":"region","capture_region":null,"monitor_id":null,"resolution":"1080p","record_system_audio":true,"record_microphone":false,"record_webcam":false,"webcam_pip":false,"pip_position":"bottom-right","pip_size":0.2,"enable_annotation":true,"enable_watermark":false,"watermark_text":"影雀","output_dir":"影雀","output_format":"mp4","max_duration_min":10,"segment_interval_min":5,"scheduled_start":null,"scheduled_end":null,"hotkey_start":"Ctrl+Shift+R","hotkey_stop":"Ctrl+Shift+S","hotkey_pause":"Ctrl+Shift+P"})";

// HOME is removed while the defaults are built and put back on return, so the result does not
// depend on who runs the tests.
RecordConfig defaults_without_home() {
  ScopedEnv home("HOME", nullptr);
  return default_config();
}

// Replaces `from` in the default file text, for building variants of a valid file.
std::string with(std::string_view from, std::string_view to) {
  // Replaces the first match only, so the fragment has to be specific enough: "{\n" finds the
  // opening brace of the record.
  std::string s = kDefaultPretty;
  const auto pos = s.find(from);
  // A missing fragment is reported here with its text; replace() then throws on the invalid
  // position, so no unedited text reaches a test.
  EXPECT_NE(pos, std::string::npos) << from;
  s.replace(pos, from.size(), to);
  return s;
}

TEST(ConfigWrite, DefaultRecordInBothFormsIsExact) {
  const RecordConfig c = defaults_without_home();
  EXPECT_EQ(c.output_dir, "影雀");
  EXPECT_EQ(config_to_pretty_json(c), kDefaultPretty);
  EXPECT_EQ(config_to_compact_json(c), kDefaultCompact);
}

TEST(ConfigWrite, RegionSpreadsOverSixLinesInTheFileAndOneInTheCompactForm) {
  RecordConfig c = defaults_without_home();
  c.capture_region = CaptureRegion{100, -20, 1280, 720};
  EXPECT_NE(config_to_pretty_json(c).find("  \"capture_region\": [\n    100,\n    -20,\n    1280,\n"
                                          "    720\n  ],\n  \"monitor_id\": null,"),
            std::string::npos);
  EXPECT_NE(config_to_compact_json(c).find(R"("capture_region":[100,-20,1280,720],)"),
            std::string::npos);
  // The largest u32, which would come out as -1 if it went through a signed 32-bit type.
  c.monitor_id = 4294967295u;
  EXPECT_NE(config_to_compact_json(c).find(R"("monitor_id":4294967295,)"), std::string::npos);
}

TEST(ConfigWrite, TextsAreEscapedOnlyWhereJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"C:\\Users\\user1", R"("C:\\Users\\user1")"},
      {"a/b", R"("a/b")"},
      {"影雀 \x7f", "\"影雀 \x7f\""},
      {"", R"("")"},
      // Bytes that are not UTF-8 are written as text, one U+FFFD for each broken sequence.
      {"a\xFF\xE5\xBD"
       "b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    RecordConfig r = defaults_without_home();
    r.watermark_text = c.in;
    // Searching with the key in front and the comma behind makes the whole value match, not just
    // part of it.
    EXPECT_NE(config_to_compact_json(r).find("\"watermark_text\":" + c.out + ","),
              std::string::npos)
        << c.in;
  }
}

TEST(ConfigWrite, FloatRule) {
  struct Case {
    float in;
    const char* out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A number gets the fewest digits that still read back as the same float: 0.2, not
  // 0.20000000298. Whole values keep a ".0" so that they stay floating point. Among the cases,
  // 0.000001 and 1e12 are still written out, while 1e-7 and 1e13 use an exponent. Infinity and NaN
  // have no JSON form and become null.
  const Case cases[] = {
      {0.2f, "0.2"},
      {1.0f, "1.0"},
      {20.0f, "20.0"},
      {0.05f, "0.05"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5f, "1.5"},
      {-1.5f, "-1.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e12f, "1000000000000.0"},
      {1.5e13f, "1.5e+13"},
      {123456.79f, "123456.79"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {1e13f, "1e+13"},
      {inf, "null"},
      {-inf, "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.in), c.out) << c.in;
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: the text reads
};

TEST(ConfigRead, StrictReadingRules) {
  const std::string d = kDefaultPretty;
  const ReadCase cases[] = {
      {"default", d, ""},
      {"only required fields",
       R"({"fps":30,"bitrate_kbps":4000,"codec":"h264","capture_mode":"region","resolution":"1080p","record_system_audio":true,"record_microphone":false,"record_webcam":false,"webcam_pip":false,"pip_position":"bottom-right","pip_size":0.2,"enable_annotation":true,"enable_watermark":false,"watermark_text":"影雀","output_dir":"影雀","output_format":"mp4","max_duration_min":10,"segment_interval_min":5,"hotkey_start":"Ctrl+Shift+R","hotkey_stop":"Ctrl+Shift+S","hotkey_pause":"Ctrl+Shift+P"})",
       ""},
      {"unknown keys skipped",
       with("{\n", "{\n  \"extra\": {\"a\": [1, 2, {\"b\": null}]},\n  \"Fps\": 1,\n"), ""},
      {"fps 30.0", with("\"fps\": 30", "\"fps\": 30.0"),
       "invalid type: floating point `30.0`, expected u32 at line 2 column 13"},
      {"fps with exponent", with("\"fps\": 30", "\"fps\": 3e1"),
       "invalid type: floating point `30.0`, expected u32 at line 2 column 12"},
      {"fps too big", with("\"fps\": 30", "\"fps\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 2 column 19"},
      {"fps as string", with("\"fps\": 30", "\"fps\": \"30\""),
       "invalid type: string \"30\", expected u32 at line 2 column 13"},
      {"monitor_id -1", with("\"monitor_id\": null", "\"monitor_id\": -1"),
       "invalid value: integer `-1`, expected u32 at line 7 column 18"},
      {"duplicate", with("\"bitrate_kbps\": 4000", "\"fps\": 1"),
       "duplicate field `fps` at line 3 column 8"},
      {"missing fps", with("\"fps\": 30", "\"Fps\": 30"),
       "missing field `fps` at line 27 column 1"},
      {"boolean wrong", with("\"webcam_pip\": false", "\"webcam_pip\": 0"),
       "invalid type: integer `0`, expected a boolean at line 12 column 17"},
      {"pip_size null", with("\"pip_size\": 0.2", "\"pip_size\": null"),
       "invalid type: null, expected f32 at line 14 column 18"},
      {"pip_size beyond f64", with("\"pip_size\": 0.2", "\"pip_size\": 1e400"),
       "number out of range at line 14 column 19"},
      {"region of three", with("\"capture_region\": null", "\"capture_region\": [1, 2, 3]"),
       "invalid length 3, expected a tuple of size 4 at line 6 column 29"},
      {"region of five", with("\"capture_region\": null", "\"capture_region\": [1, 2, 3, 4, 5]"),
       "trailing characters at line 6 column 32"},
      {"region width -1", with("\"capture_region\": null", "\"capture_region\": [0, 0, -1, 4]"),
       "invalid value: integer `-1`, expected u32 at line 6 column 29"},
      {"region not an array", with("\"capture_region\": null", "\"capture_region\": {}"),
       "invalid type: map, expected a tuple of size 4 at line 6 column 21"},
      {"top level string", "\"x\"",
       "invalid type: string \"x\", expected struct RecordConfig at line 1 column 3"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"bom", "\xEF\xBB\xBF" + d, "expected value at line 1 column 1"},
      {"comment", "// c\n" + d, "expected value at line 1 column 1"},
      {"trailing comma",
       with("\"hotkey_pause\": \"Ctrl+Shift+P\"", "\"hotkey_pause\": \"Ctrl+Shift+P\","),
       "trailing comma at line 27 column 1"},
      {"text after the value", d + " x", "trailing characters at line 27 column 3"},
      {"whitespace after the value", d + " \r\n\t", ""},
      {"single quotes", with("\"h264\"", "'h264'"), "expected value at line 4 column 12"},
      {"control character in string", with("\"h264\"", "\"h\t264\""),
       "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 14"},
      {"lone surrogate", with("\"h264\"", "\"\\udc00\""),
       "lone leading surrogate in hex escape at line 4 column 18"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      // Stops the test here, because asking a successful result for its error makes no sense.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(ConfigRead, ValuesAreReadAsWritten) {
  auto r = parse_config_json(
      with("\"capture_region\": null", "\"capture_region\": [-100, -50, 800, 600]"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->capture_region, (CaptureRegion{-100, -50, 800, 600}));

  auto escaped =
      parse_config_json(with("\"codec\": \"h264\"", R"("\u0063odec": "a\u5f71\ud83d\ude00\/\n")"));
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  EXPECT_EQ(escaped->codec, "a影\xF0\x9F\x98\x80/\n");

  // An integer is accepted for a float field, although a float is refused for an integer field. It
  // is written back as 1.0.
  auto one = parse_config_json(with("\"pip_size\": 0.2", "\"pip_size\": 1"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->pip_size, 1.0f);
  EXPECT_NE(config_to_pretty_json(*one).find("\"pip_size\": 1.0,"), std::string::npos);

  // 1e39 fits a double but not a float, so it becomes infinity instead of an error; 1e400, which
  // exceeds even a double, is refused in the rules above. Infinity is written as null, and null is
  // not accepted for pip_size, so this record does not read back.
  auto huge = parse_config_json(with("\"pip_size\": 0.2", "\"pip_size\": 1e39"));
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE(std::isinf(huge->pip_size));
  EXPECT_NE(config_to_compact_json(*huge).find("\"pip_size\":null,"), std::string::npos);
  EXPECT_FALSE(parse_config_json(config_to_pretty_json(*huge)).ok());

  // Too small even for a double, so it reads as zero. The comparison cannot see the sign, since
  // -0.0 equals 0.0.
  auto tiny = parse_config_json(with("\"pip_size\": 0.2", "\"pip_size\": -1e-400"));
  ASSERT_TRUE(tiny.ok()) << tiny.error();
  EXPECT_EQ(tiny->pip_size, 0.0f);
}

TEST(ConfigRead, NestingLimit) {
  // Hides the nested arrays under an unknown key, which shows that the depth limit also holds for
  // values that are skipped.
  auto nested = [](int depth) {
    return with("{\n",
                "{\n  \"extra\": " + std::string(depth, '[') + std::string(depth, ']') + ",\n");
  };
  EXPECT_TRUE(parse_config_json(nested(126)).ok());  // 127 with the record's own object
  // The record's object and 127 arrays make a depth of 128, one too many. The brackets start at
  // column 12, so the one that is refused stands at 11 + 127 = 138.
  auto deep = parse_config_json(nested(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 2 column 138");
}

TEST(ConfigRead, ArrayFormHasExactly25Elements) {
  const RecordConfig c = defaults_without_home();
  const nlohmann::json obj = nlohmann::json::parse(config_to_compact_json(c));
  // An array has no keys, so the position alone decides which field an element fills. The list is
  // needed because nlohmann::json sorts object keys by name, and walking over obj would give the
  // wrong order.
  const char* const keys[] = {"fps",
                              "bitrate_kbps",
                              "codec",
                              "capture_mode",
                              "capture_region",
                              "monitor_id",
                              "resolution",
                              "record_system_audio",
                              "record_microphone",
                              "record_webcam",
                              "webcam_pip",
                              "pip_position",
                              "pip_size",
                              "enable_annotation",
                              "enable_watermark",
                              "watermark_text",
                              "output_dir",
                              "output_format",
                              "max_duration_min",
                              "segment_interval_min",
                              "scheduled_start",
                              "scheduled_end",
                              "hotkey_start",
                              "hotkey_stop",
                              "hotkey_pause"};
  nlohmann::json arr = nlohmann::json::array();
  // at() throws on a name the record does not have, so a misspelled key cannot slip in as a null.
  for (const char* k : keys) arr.push_back(obj.at(k));
  ASSERT_EQ(arr.size(), 25u);

  // Both readers have to accept the array form, not just the one for text.
  auto text_ok = parse_config_json(arr.dump());
  ASSERT_TRUE(text_ok.ok()) << text_ok.error();
  EXPECT_EQ(*text_ok, c);
  auto value_ok = config_from_value(arr);
  ASSERT_TRUE(value_ok.ok()) << value_ok.error();
  EXPECT_EQ(*value_ok, c);

  nlohmann::json short_arr = arr;
  short_arr.erase(short_arr.end() - 1);
  // The shortage shows at the closing bracket, the last byte of this one-line text, so the column
  // equals its length. The text contains "影雀", so this also fixes that columns count bytes, not
  // characters.
  EXPECT_EQ(parse_config_json(short_arr.dump()).error(),
            "invalid length 24, expected struct RecordConfig with 25 elements at line 1 column " +
                std::to_string(short_arr.dump().size()));
  EXPECT_EQ(config_from_value(short_arr).error(),
            "invalid length 24, expected struct RecordConfig with 25 elements");

  // The text reader stops after 25 elements and calls the rest trailing characters, while the
  // value reader knows the full count and names it.
  nlohmann::json long_arr = arr;
  long_arr.push_back(1);
  // Checks that the message begins this way and leaves the column open.
  EXPECT_EQ(parse_config_json(long_arr.dump()).error().rfind("trailing characters at line 1", 0),
            0u);
  EXPECT_EQ(config_from_value(long_arr).error(),
            "invalid length 26, expected struct RecordConfig with 25 elements");
}

TEST(ConfigFromValue, SameRulesWithoutPosition) {
  const RecordConfig c = defaults_without_home();
  const nlohmann::json base = nlohmann::json::parse(config_to_compact_json(c));
  struct Case {
    const char* key;
    nlohmann::json value;  // null json with erase=true removes the key
    // Tells removing the key from setting it to null; the two give different errors, as for
    // hotkey_pause and pip_size.
    bool erase;
    std::string error;
  };
  // Parsed values keep their JSON type, so 30.0 is still refused as floating point although it is
  // a whole number. A region of five reports its length here, where the text reader complains of
  // trailing characters.
  const Case cases[] = {
      {"fps", 12.5, false, "invalid type: floating point `12.5`, expected u32"},
      {"fps", 30.0, false, "invalid type: floating point `30.0`, expected u32"},
      {"fps", -1, false, "invalid value: integer `-1`, expected u32"},
      {"fps", 4294967296ull, false, "invalid value: integer `4294967296`, expected u32"},
      {"fps", nullptr, true, "missing field `fps`"},
      {"codec", 1, false, "invalid type: integer `1`, expected a string"},
      {"capture_region", nlohmann::json::array({1, 2, 3}), false,
       "invalid length 3, expected a tuple of size 4"},
      {"capture_region", nlohmann::json::array({1, 2, 3, 4, 5}), false,
       "invalid length 5, expected a tuple of size 4"},
      {"pip_size", nullptr, false, "invalid type: null, expected f32"},
      {"hotkey_pause", nullptr, true, "missing field `hotkey_pause`"},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case, so that one edit cannot affect the next.
    nlohmann::json v = base;
    if (k.erase) {
      v.erase(k.key);
    } else {
      v[k.key] = k.value;
    }
    auto r = config_from_value(v);
    ASSERT_FALSE(r.ok()) << k.key;
    EXPECT_EQ(r.error(), k.error) << k.key;
  }
  EXPECT_EQ(config_from_value(nlohmann::json("x")).error(),
            "invalid type: string \"x\", expected struct RecordConfig");

  nlohmann::json extra = base;
  extra["Fps"] = "ignored";
  extra["monitor_id"] = 2;
  // A braced list of numbers becomes a JSON array, the form in which a region is read.
  extra["capture_region"] = {-100, -50, 800, 600};
  auto ok = config_from_value(extra);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->monitor_id, 2u);
  EXPECT_EQ(ok->capture_region, (CaptureRegion{-100, -50, 800, 600}));
}

TEST(ConfigRoundTrip, WrittenRecordsReadBackEqual) {
  RecordConfig c = defaults_without_home();
  // The extremes of the signed and unsigned fields. The minimum is spelled as a subtraction
  // because 2147483648 does not fit an int, so -2147483648 would not be an int constant.
  c.capture_region = CaptureRegion{-2147483647 - 1, 2147483647, 0, 4294967295u};
  // Zero here and the empty string below are real values and must not come back as null.
  c.monitor_id = 0;
  c.scheduled_start = "08:30";
  c.scheduled_end = "";
  c.watermark_text = "引号\"\\\n\x01 /";
  // Takes the exponent form, so the reader has to restore the same float from "1e-7".
  c.pip_size = 1e-7f;
  for (const std::string& text : {config_to_pretty_json(c), config_to_compact_json(c)}) {
    auto r = parse_config_json(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c);
    // Writing the record that was read gives the same text again, so repeated loading and saving
    // does not make the file drift.
    EXPECT_EQ(config_to_pretty_json(*r), config_to_pretty_json(c));
  }
}

}  // namespace
}  // namespace vidlark::config
