// The two JSON forms of RecordConfig. Written by hand because their bytes are fixed exactly:
// key order, the six-line region in the file, escaping and the float rule.
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "core/config/config.h"
#include "platform/env.h"

namespace vidlark::config {

namespace {

// A text may come from the system (a folder name is only bytes), and a file that is not UTF-8
// would be refused at the next start, costing every setting: such bytes are written as U+FFFD.
void append_string(std::string& out, std::string_view raw) {
  // The repair runs before escaping, so the loop below sees valid UTF-8 and nothing after it can
  // break a sequence.
  const std::string s = utf8_lossy(raw);
  out.push_back('"');
  // The bytes are read as unsigned so that those of a multi-byte character (0x80 and up) fail the
  // `< 0x20` test and are copied unchanged; as signed values they would be negative and be
  // escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Keeps an unset value apart from an empty one: no value is written as null, an empty string as
// "".
template <typename T>
void append_optional_string(std::string& out, const std::optional<T>& v) {
  if (v) {
    append_string(out, *v);
  } else {
    out += "null";
  }
}

// Writes the record; `pretty` selects the file's layout.
std::string write(const RecordConfig& c, bool pretty) {
  std::string out;
  out.reserve(1024);
  bool first = true;
  // Every member starts here. The shared `first` flag puts the comma before each key except the
  // first, so no comma is left at the end.
  auto key = [&](const char* name) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) out += "\n  ";
    out.push_back('"');
    out += name;
    out += pretty ? "\": " : "\":";
  };
  auto num = [&](const char* name, auto v) {
    key(name);
    out += fmt::format("{}", v);
  };
  auto str = [&](const char* name, const std::string& v) {
    key(name);
    append_string(out, v);
  };
  auto boolean = [&](const char* name, bool v) {
    key(name);
    out += v ? "true" : "false";
  };

  // The order of the calls below is the key order in the output. A field added to RecordConfig is
  // written only if it gets a line here, and compared only if it is added to operator== as well.
  out.push_back('{');
  num("fps", c.fps);
  num("bitrate_kbps", c.bitrate_kbps);
  str("codec", c.codec);
  str("capture_mode", c.capture_mode);
  key("capture_region");
  if (c.capture_region) {
    const auto& r = *c.capture_region;
    if (pretty) {
      out += fmt::format("[\n    {},\n    {},\n    {},\n    {}\n  ]", r.x, r.y, r.width, r.height);
    } else {
      out += fmt::format("[{},{},{},{}]", r.x, r.y, r.width, r.height);
    }
  } else {
    out += "null";
  }
  key("monitor_id");
  // Tests whether an id is set, not its value: id 0 is written as 0, an unset one as null.
  out += c.monitor_id ? fmt::format("{}", *c.monitor_id) : "null";
  str("resolution", c.resolution);
  boolean("record_system_audio", c.record_system_audio);
  boolean("record_microphone", c.record_microphone);
  boolean("record_webcam", c.record_webcam);
  boolean("webcam_pip", c.webcam_pip);
  str("pip_position", c.pip_position);
  key("pip_size");
  // Does not go through `num`, because the text of a float must follow format_f32's rule.
  out += format_f32(c.pip_size);
  boolean("enable_annotation", c.enable_annotation);
  boolean("enable_watermark", c.enable_watermark);
  str("watermark_text", c.watermark_text);
  str("output_dir", c.output_dir);
  str("output_format", c.output_format);
  num("max_duration_min", c.max_duration_min);
  num("segment_interval_min", c.segment_interval_min);
  key("scheduled_start");
  append_optional_string(out, c.scheduled_start);
  key("scheduled_end");
  append_optional_string(out, c.scheduled_end);
  str("hotkey_start", c.hotkey_start);
  str("hotkey_stop", c.hotkey_stop);
  str("hotkey_pause", c.hotkey_pause);
  if (pretty) out.push_back('\n');
  out.push_back('}');
  return out;
}

}  // namespace

// Splits the shortest scientific form into digits and exponent, then lays the digits out again:
// 0.25 arrives as 2.5e-01, giving digits "25" and exponent -1.
std::string format_f32(float value) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  const bool negative = std::signbit(value);
  // -0.0 compares equal to 0.0, so the sign has to come from signbit.
  if (value == 0.0f) return negative ? "-0.0" : "0.0";

  // Scientific to_chars gives the shortest round-trip digits: "d[.ddd]e±XX".
  char buf[64];
  // The absolute value is converted so that the text starts with a digit. A float needs at most
  // nine significant digits, so the buffer cannot run out and the error code is not looked at.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos))
    if (ch != '.') digits.push_back(ch);
  int exp = 0;
  const std::string_view exp_text = sci.substr(epos + 1);
  // from_chars accepts a minus but not a plus; without the skip, "+03" would fail to parse and
  // leave the exponent at 0.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp);

  std::string out = negative ? "-" : "";
  // Plain notation covers 0.000001 up to values of thirteen whole digits; 1e13 is written as
  // 1e+13.
  if (exp >= -6 && exp <= 12) {
    if (exp < 0) {
      out += "0.";
      // 0.05 has exponent -2, so one zero goes between the point and the digit 5.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // Whole numbers are filled with zeros and keep a fraction: 1500 has digits "15" and exponent
      // 3, so two zeros and ".0" give 1500.0.
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits
      // stand before it.
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    // The exponent is written without leading zeros, so 1.5e-07 from to_chars ends up as 1.5e-7.
    out += fmt::format("e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  return out;
}

std::string config_to_pretty_json(const RecordConfig& config) {
  return write(config, true);
}
std::string config_to_compact_json(const RecordConfig& config) {
  return write(config, false);
}

// Only the output folder has to be worked out at run time; the other fields keep what constructing
// a RecordConfig gives them.
RecordConfig default_config() {
  RecordConfig c;
  c.output_dir = platform::default_output_dir();
  return c;
}

// pip_size is compared by its bits: 0.0 and -0.0 differ here, as they do in the written text, and
// a NaN equals itself, which `==` on floats would deny.
bool RecordConfig::operator==(const RecordConfig& o) const {
  uint32_t a = 0, b = 0;
  std::memcpy(&a, &pip_size, sizeof a);
  std::memcpy(&b, &o.pip_size, sizeof b);
  return fps == o.fps && bitrate_kbps == o.bitrate_kbps && codec == o.codec &&
         capture_mode == o.capture_mode && capture_region == o.capture_region &&
         monitor_id == o.monitor_id && resolution == o.resolution &&
         record_system_audio == o.record_system_audio && record_microphone == o.record_microphone &&
         record_webcam == o.record_webcam && webcam_pip == o.webcam_pip &&
         pip_position == o.pip_position && a == b && enable_annotation == o.enable_annotation &&
         enable_watermark == o.enable_watermark && watermark_text == o.watermark_text &&
         output_dir == o.output_dir && output_format == o.output_format &&
         max_duration_min == o.max_duration_min && segment_interval_min == o.segment_interval_min &&
         scheduled_start == o.scheduled_start && scheduled_end == o.scheduled_end &&
         hotkey_start == o.hotkey_start && hotkey_stop == o.hotkey_stop &&
         hotkey_pause == o.hotkey_pause;
}

}  // namespace vidlark::config
