// The two strict readers of RecordConfig. The file's text is read by a streaming reader of our own
// so that the first problem met ends the reading with its line and column, duplicate keys are
// seen, and the nesting limit holds; the page's value arrives already parsed by nlohmann::json.
// Both feed one schema walk through the small Source interface below.
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/text.h"
#include "core/config/config.h"

namespace vidlark::config {

namespace {

// Containers that may be open at once in the text reader: 127 nested brackets are read, the 128th
// is refused. skip_value recurses once per level, so this also bounds the call stack when an
// unknown field holds deeply nested data. ValueSource does not consult it, as its value is already
// built.
constexpr int kMaxDepth = 127;
// Adding a field means changing this together with kFieldNames, the cases of read_field,
// is_optional_field when null is allowed, and the number 25 spelled out in the messages of
// read_record.
constexpr size_t kFieldCount = 25;

// What a value is, judged before it is read. In the text source the first byte alone decides, so
// "nul" counts as Null here and is refused later, when the whole word is compared.
enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as read: its kind decides which fields accept it.
struct Number {
  // Unsigned holds zero and all positive integers, and Negative holds those below zero. Both
  // sources keep to this split, so read_integer can check the upper bound on one branch and the
  // lower bound on the other.
  enum class Type { Unsigned, Negative, Float } type = Type::Unsigned;
  uint64_t u = 0;    // Unsigned
  int64_t i = 0;     // Negative
  double f = 0.0;    // value as a double (all types)
  std::string text;  // for messages
};

// Thrown inside the two sources and the schema walk, and caught in the four public functions at
// the end, which turn it into an error result. It does not leave this translation unit.
struct ReadError {
  std::string text;
};

// What the schema walk needs of a JSON source. Every method either succeeds or throws ReadError
// carrying the full message (the text source appends its position).
class Source {
 public:
  virtual ~Source() = default;
  // Looks without consuming. The read and begin methods rely on it having been called first: in
  // the text source it skips the whitespace before the value, and they then start directly at its
  // first byte.
  virtual Kind peek_kind() = 0;
  virtual void begin_object() = 0;
  // Next key of the current object, false after the last one.
  virtual bool next_key(std::string& key) = 0;
  virtual void begin_array() = 0;
  // True when another element follows in the current array.
  virtual bool next_element() = 0;
  // Called after the expected elements have been read: more elements are an error.
  virtual void end_array(size_t expected, const char* what) = 0;
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  virtual Number read_number() = 0;
  virtual std::string read_string() = 0;
  virtual void skip_value() = 0;
  // Describes the value at hand for an "invalid type" message and consumes it.
  virtual std::string take_unexpected() = 0;
  // The message argument is built before this runs. When it contains take_unexpected(), the
  // offending value has therefore already been stepped over, and the position that locate adds
  // lies behind it.
  [[noreturn]] void fail(std::string message) { throw ReadError{locate(std::move(message))}; }

 protected:
  // The message as the reader reports it (the text source adds its position).
  virtual std::string locate(std::string message) = 0;
};

// Puts a number into the wording of the "invalid" messages. Integers show their stored value; a
// double is printed anew, so the text 1e3 appears as `1000.0`, not as it was written.
std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Type::Negative:
      return fmt::format("integer `{}`", n.i);
    case Number::Type::Float: {
      std::string t = fmt::format("{}", n.f);
      // A whole double may print without a point or exponent; the added ".0" keeps it
      // distinguishable from an integer, which matters in a message that refuses 30.0 where 30
      // would do.
      if (std::isfinite(n.f) && t.find_first_of(".eE") == std::string::npos) t += ".0";
      return fmt::format("floating point `{}`", t);
    }
  }
  return "number";
}

// Escapes the quote and the backslash alone; other characters, line breaks included, go into the
// message as they are.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Reads an integer that must fit T exactly, with no rounding or wrapping. For uint32_t, 30 passes,
// 30.0 is an invalid type, and 4294967296 and -5 are invalid values. `expected` is the type name
// shown in the message.
template <typename T>
T read_integer(Source& src, const char* expected) {
  if (src.peek_kind() != Kind::Number)
    src.fail(fmt::format("invalid type: {}, expected {}", src.take_unexpected(), expected));
  const Number n = src.read_number();
  if (n.type == Number::Type::Float)
    src.fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
  if (n.type == Number::Type::Unsigned) {
    // The comparison is made in 64 bits before the cast, as a cast first would wrap 4294967296 to
    // 0 and let it through.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      src.fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
    return static_cast<T>(n.u);
  }
  // A number of type Negative is below zero, so the lower bound is the one left to check. For an
  // unsigned T this block drops out and the value falls through to the failure below.
  if constexpr (std::is_signed_v<T>) {
    if (n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
  }
  src.fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

// Nearest 32-bit float, with infinity beyond its range (a plain cast would be undefined there).
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: values from there on round to infinity.
  constexpr double kLimit = kMax + 0x1p103;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kLimit) return std::numeric_limits<float>::infinity();
  if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
  // Between the largest float and kLimit the nearest float is still the largest one. For example
  // 3.4028235e38 lies slightly above it as a double and gives the largest float, while 1e39 has
  // already become infinity above.
  if (d > kMax) return static_cast<float>(kMax);
  if (d < -kMax) return -static_cast<float>(kMax);
  return static_cast<float>(d);
}

bool read_bool_field(Source& src) {
  if (src.peek_kind() != Kind::Bool)
    src.fail(fmt::format("invalid type: {}, expected a boolean", src.take_unexpected()));
  return src.read_bool();
}

std::string read_string_field(Source& src) {
  if (src.peek_kind() != Kind::String)
    src.fail(fmt::format("invalid type: {}, expected a string", src.take_unexpected()));
  return src.read_string();
}

// Accepts integers as well as fractions, since both sources fill in `f` for each number type: 1
// and 1.0 give the same result. Values too large for a float become infinity instead of an error.
float read_f32_field(Source& src) {
  if (src.peek_kind() != Kind::Number)
    src.fail(fmt::format("invalid type: {}, expected f32", src.take_unexpected()));
  return to_f32(src.read_number().f);
}

// Reads [x, y, width, height]. Position alone gives the meaning, so the order of the four reads is
// part of the format; x and y may be negative, width and height may not.
CaptureRegion read_region(Source& src) {
  if (src.peek_kind() != Kind::Array)
    src.fail(fmt::format("invalid type: {}, expected a tuple of size 4", src.take_unexpected()));
  src.begin_array();
  size_t read = 0;
  // Must run before each read, as it steps over the separator and makes the next element current.
  // `read` counts the elements begun so far: for [0, 0, 100] the fourth call fails with "invalid
  // length 3".
  auto element = [&] {
    if (!src.next_element())
      src.fail(fmt::format("invalid length {}, expected a tuple of size 4", read));
    ++read;
  };
  CaptureRegion r;
  element();
  r.x = read_integer<int32_t>(src, "i32");
  element();
  r.y = read_integer<int32_t>(src, "i32");
  element();
  r.width = read_integer<uint32_t>(src, "u32");
  element();
  r.height = read_integer<uint32_t>(src, "u32");
  // Needed even after four good reads: it refuses a fifth element and closes the array, so that
  // the source is back in the enclosing record.
  src.end_array(4, "a tuple of size 4");
  return r;
}

// Null gives an empty optional; any other value goes to `read`, whose errors then apply. A wrong
// type is thus an error and not treated as absent.
template <typename T, typename F>
std::optional<T> read_optional(Source& src, F read) {
  if (src.peek_kind() == Kind::Null) {
    src.read_null();
    return std::nullopt;
  }
  return read();
}

// The position in this table is the field's index in read_field and is_optional_field, and also
// its place in the array form of the record. Reordering it changes which element of an array lands
// in which field.
constexpr const char* kFieldNames[kFieldCount] = {"fps",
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

// The indexes of capture_region, monitor_id, scheduled_start and scheduled_end, whose keys may be
// missing from the object form. They are the same four that read_field reads through
// read_optional.
bool is_optional_field(size_t i) {
  return i == 4 || i == 5 || i == 20 || i == 21;
}

// Reads the current value into the field with this index. The caller has already made the value
// current with next_key or next_element, and passes an index below kFieldCount.
void read_field(Source& src, size_t index, RecordConfig& c) {
  switch (index) {
    case 0:
      c.fps = read_integer<uint32_t>(src, "u32");
      break;
    case 1:
      c.bitrate_kbps = read_integer<uint32_t>(src, "u32");
      break;
    case 2:
      c.codec = read_string_field(src);
      break;
    case 3:
      c.capture_mode = read_string_field(src);
      break;
    case 4:
      c.capture_region = read_optional<CaptureRegion>(src, [&] { return read_region(src); });
      break;
    case 5:
      c.monitor_id =
          read_optional<uint32_t>(src, [&] { return read_integer<uint32_t>(src, "u32"); });
      break;
    case 6:
      c.resolution = read_string_field(src);
      break;
    case 7:
      c.record_system_audio = read_bool_field(src);
      break;
    case 8:
      c.record_microphone = read_bool_field(src);
      break;
    case 9:
      c.record_webcam = read_bool_field(src);
      break;
    case 10:
      c.webcam_pip = read_bool_field(src);
      break;
    case 11:
      c.pip_position = read_string_field(src);
      break;
    case 12:
      c.pip_size = read_f32_field(src);
      break;
    case 13:
      c.enable_annotation = read_bool_field(src);
      break;
    case 14:
      c.enable_watermark = read_bool_field(src);
      break;
    case 15:
      c.watermark_text = read_string_field(src);
      break;
    case 16:
      c.output_dir = read_string_field(src);
      break;
    case 17:
      c.output_format = read_string_field(src);
      break;
    case 18:
      c.max_duration_min = read_integer<uint32_t>(src, "u32");
      break;
    case 19:
      c.segment_interval_min = read_integer<uint32_t>(src, "u32");
      break;
    case 20:
      c.scheduled_start = read_optional<std::string>(src, [&] { return read_string_field(src); });
      break;
    case 21:
      c.scheduled_end = read_optional<std::string>(src, [&] { return read_string_field(src); });
      break;
    case 22:
      c.hotkey_start = read_string_field(src);
      break;
    case 23:
      c.hotkey_stop = read_string_field(src);
      break;
    case 24:
      c.hotkey_pause = read_string_field(src);
      break;
  }
}

constexpr const char* kExpectRecord = "struct RecordConfig";

// Accepts the record as an object with keys in any order, or as an array of 25 values in field
// order. The defaults of RecordConfig do not stand in for missing keys: except for the four
// optional fields, a missing key is an error.
RecordConfig read_record(Source& src) {
  RecordConfig c;
  const Kind kind = src.peek_kind();
  if (kind == Kind::Object) {
    src.begin_object();
    bool seen[kFieldCount] = {};
    std::string key;
    while (src.next_key(key)) {
      size_t index = kFieldCount;
      for (size_t i = 0; i < kFieldCount; ++i) {
        if (key == kFieldNames[i]) {
          index = i;
          break;
        }
      }
      if (index == kFieldCount) {
        // Unknown keys are ignored, but the value still has to be consumed, or the text reader
        // would look for the next comma in the middle of it.
        src.skip_value();
        continue;
      }
      // Checked before the second value is read, so a repeated key is refused even when both
      // values agree. This can fire for the text source alone, as a parsed nlohmann object holds
      // each key once.
      if (seen[index]) src.fail(fmt::format("duplicate field `{}`", kFieldNames[index]));
      seen[index] = true;
      read_field(src, index, c);
    }
    // Reports the first missing field in table order, and only after the whole object has been
    // read, so a bad value anywhere in it is reported first.
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (!seen[i] && !is_optional_field(i))
        src.fail(fmt::format("missing field `{}`", kFieldNames[i]));
    }
    return c;
  }
  if (kind == Kind::Array) {
    src.begin_array();
    for (size_t i = 0; i < kFieldCount; ++i) {
      // The array form has no way to leave out a field: an optional one has to be given as null.
      // An array that ends early names the number of elements it had.
      if (!src.next_element())
        src.fail(fmt::format("invalid length {}, expected {} with 25 elements", i, kExpectRecord));
      read_field(src, i, c);
    }
    src.end_array(kFieldCount, "struct RecordConfig with 25 elements");
    return c;
  }
  src.fail(fmt::format("invalid type: {}, expected {}", src.take_unexpected(), kExpectRecord));
}

// ---------------------------------------------------------------------------------------------
// The file's text.

class TextSource final : public Source {
 public:
  // Keeps a view and copies nothing, so the text must outlive the reader.
  explicit TextSource(std::string_view text) : s_(text) {}

  // To be called after the record has been read; it refuses anything but whitespace behind it,
  // such as a second value.
  void finish() {
    skip_ws();
    if (pos_ < s_.size()) fail_at(pos_ + 1, "trailing characters");
  }

  std::string locate(std::string message) override {
    return position_text(pos_, std::move(message));
  }

  Kind peek_kind() override {
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        return Kind::Null;
      case 't':
      case 'f':
        return Kind::Bool;
      case '"':
        return Kind::String;
      case '[':
        return Kind::Array;
      case '{':
        return Kind::Object;
      default:
        // A leading '+' or '.' does not begin a number, and neither does a byte order mark begin a
        // value; they end in "expected value".
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::Number;
        fail_at(pos_ + 1, "expected value");
    }
  }

  void begin_object() override {
    enter();
    ++pos_;  // '{'
    stack_.push_back({true});
  }

  // Leaves the cursor behind the colon, at the value. That value must be read or skipped before
  // the next call, which expects a comma or the closing brace there.
  bool next_key(std::string& key) override {
    if (!next_member('}', "an object")) return false;
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing an object");
    if (s_[pos_] != '"') fail_at(pos_ + 1, "key must be a string");
    key = parse_string();
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing an object");
    if (s_[pos_] != ':') fail_at(pos_ + 1, "expected `:`");
    ++pos_;
    return true;
  }

  void begin_array() override {
    enter();
    ++pos_;  // '['
    stack_.push_back({true});
  }

  bool next_element() override { return next_member(']', "a list"); }

  // The expected count is not needed here, because the caller has just read that many elements and
  // what matters is whether the bracket follows. For [0,0,1,1,5] the cursor stands at the last
  // comma and the message is "trailing characters".
  void end_array(size_t, const char*) override {
    // A closed array was already left in next_element; otherwise more elements follow.
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      leave();
      return;
    }
    fail_at(pos_ + 1, "trailing characters");
  }

  void read_null() override { literal("null"); }

  bool read_bool() override {
    if (s_[pos_] == 't') {
      literal("true");
      return true;
    }
    literal("false");
    return false;
  }

  // Checks the JSON grammar by hand first and then converts the span it covered, since from_chars
  // by itself would accept forms JSON forbids, such as leading zeros.
  Number read_number() override {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a value");
    // A leading zero ends the integer part, so for 01 the number is 0 and the 1 left behind is
    // refused by whatever reads next.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    } else {
      fail_at(pos_ + 1, "invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) fail_at(pos_ + 1, "invalid number");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) fail_at(pos_ + 1, "invalid number");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    const std::string_view t = s_.substr(start, pos_ - start);
    Number n;
    n.text = std::string(t);
    if (!is_float) {
      if (t[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // On overflow nothing is returned here and control falls to the floating point path:
        // 18446744073709551616 becomes a Float, fine for pip_size but an invalid type for an
        // integer field.
        if (r.ec == std::errc()) {
          n.type = Number::Type::Negative;
          n.i = v;
          n.f = static_cast<double>(v);
          if (v == 0) n.type = Number::Type::Unsigned;  // -0 is the integer 0
          return n;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc()) {
          n.type = Number::Type::Unsigned;
          n.u = v;
          n.f = static_cast<double>(v);
          return n;
        }
      }
    }
    // Integers beyond 64 bits are read as floating point numbers, like any number with a
    // fraction or an exponent.
    n.type = Number::Type::Float;
    double d = 0.0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports the same error for values too small and too large and leaves `d` unset
      // by the text, so the exponent decides: 1e-400 is read as zero with its sign kept, 1e400 is
      // refused.
      if (decimal_exponent(t) < 0) {
        d = t[0] == '-' ? -0.0 : 0.0;
      } else {
        fail_at(pos_, "number out of range");
      }
    } else if (r.ec != std::errc()) {
      fail_at(pos_, "invalid number");
    }
    n.f = d;
    return n;
  }

  std::string read_string() override { return parse_string(); }

  // Parses the value in full and drops it, so broken syntax, bad escapes and excess nesting are
  // refused inside unknown fields too. Repeated keys in skipped objects go unnoticed.
  void skip_value() override {
    switch (peek_kind()) {
      case Kind::Null:
        read_null();
        break;
      case Kind::Bool:
        read_bool();
        break;
      case Kind::Number:
        read_number();
        break;
      case Kind::String:
        parse_string();
        break;
      case Kind::Array:
        begin_array();
        while (next_element()) skip_value();
        break;
      case Kind::Object: {
        begin_object();
        std::string k;
        while (next_key(k)) skip_value();
        break;
      }
    }
  }

  // For an array or object just the opening bracket is consumed and no frame is pushed. The reader
  // cannot go on from there, which is fine as the callers pass the result straight to fail().
  std::string take_unexpected() override {
    switch (peek_kind()) {
      case Kind::Null:
        read_null();
        return "null";
      case Kind::Bool:
        return read_bool() ? "boolean `true`" : "boolean `false`";
      case Kind::Number:
        return describe_number(read_number());
      case Kind::String:
        return "string " + quote_for_message(parse_string());
      case Kind::Array:
        ++pos_;
        return "sequence";
      case Kind::Object:
        ++pos_;
        return "map";
    }
    return "value";
  }

 private:
  // One open container. `first` holds until its first member is reached and tells next_member
  // whether a comma has to come before the member.
  struct Frame {
    bool first;
  };

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The decimal exponent of a number's first significant digit, for telling an underflow (read
  // as zero) from an overflow (refused).
  static long decimal_exponent(std::string_view t) {
    size_t i = t[0] == '-' ? 1 : 0;
    long exp_adjust = 0;
    bool seen_digit = false;
    long int_digits = 0;
    long leading_frac_zeros = 0;
    bool in_frac = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
      if (t[i] == '.') {
        in_frac = true;
        continue;
      }
      if (!seen_digit) {
        if (t[i] == '0') {
          if (in_frac) ++leading_frac_zeros;
          continue;
        }
        seen_digit = true;
      }
      if (!in_frac) ++int_digits;
    }
    // All digits are zero, so the value is zero whatever its exponent; a negative result makes the
    // caller treat it as zero.
    if (!seen_digit) return -1;
    // Position of the first significant digit without the written exponent: 123.4 has three
    // integer digits and gives 2, 0.001 has two zeros after the point and gives -3. With the
    // exponent added, 0.001e5 gives 2.
    exp_adjust = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
    long e = 0;
    if (i < t.size()) {
      std::string_view et = t.substr(i + 1);
      const bool neg = !et.empty() && et[0] == '-';
      if (!et.empty() && (et[0] == '+' || et[0] == '-')) et.remove_prefix(1);
      for (char c : et) {
        e = e * 10 + (c - '0');
        // Stops before a very long exponent can overflow `long`, which has 32 bits on some
        // platforms.
        if (e > 100000) break;
      }
      if (neg) e = -e;
    }
    return e + exp_adjust;
  }

  // Steps over the separator before the next member of the current object or array; false, with
  // the container left, at its closing bracket.
  bool next_member(char close, std::string_view container) {
    auto& frame = stack_.back();
    skip_ws();
    if (pos_ >= s_.size()) fail_at(pos_, fmt::format("EOF while parsing {}", container));
    if (s_[pos_] == close) {
      ++pos_;
      leave();
      return false;
    }
    // Before the first member no comma is accepted here, so "[,1]" fails when the value itself is
    // looked at. After it a comma is required, and one directly before the closing bracket is
    // refused by name.
    if (!frame.first) {
      if (s_[pos_] != ',') fail_at(pos_ + 1, fmt::format("expected `,` or `{}`", close));
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == close) fail_at(pos_ + 1, "trailing comma");
    }
    frame.first = false;
    return true;
  }

  // Called before the frame is pushed, hence the + 1 for the container about to open.
  void enter() {
    if (static_cast<int>(stack_.size()) + 1 > kMaxDepth)
      fail_at(pos_ + 1, "recursion limit exceeded");
  }
  void leave() { stack_.pop_back(); }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  void literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a value");
      if (s_[pos_] != word[i]) fail_at(pos_ + 1, "expected ident");
      ++pos_;
    }
  }

  // Reads exactly four hex digits in either case and leaves the cursor behind them. A wrong digit
  // is already consumed when the error is raised, so the position includes it.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a string");
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail_at(pos_, "invalid escape");
      }
    }
    return v;
  }

  // Expects the cursor on the opening quote and leaves it behind the closing one. Bytes outside
  // escapes are copied unchecked, which relies on parse_config_json having refused invalid UTF-8
  // beforehand.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20)
        fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) fail_at(pos_, "EOF while parsing a string");
      const char e = s_[pos_++];
      constexpr std::string_view kEscapes = "\"\\/bfnrt";
      constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
      // The two tables match by index: 'n' is at position 5 in kEscapes, and position 5 of
      // kMeanings is the line feed. An entry added to one needs its partner in the other.
      if (const size_t simple = kEscapes.find(e); simple != std::string_view::npos) {
        out.push_back(kMeanings[simple]);
        continue;
      }
      switch (e) {
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(pos_, "lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              fail_at(pos_, "unexpected end of hex escape");
            pos_ += 2;
            const unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(pos_, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          vidlark::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          fail_at(pos_, "invalid escape");
      }
    }
  }

  // `end` is the offset just past the byte where reading stopped.
  [[noreturn]] void fail_at(size_t end, std::string message) {
    throw ReadError{position_text(end, std::move(message))};
  }

  std::string position_text(size_t end, std::string message) const {
    // Callers pass pos_ + 1 even at the end of the text, as for a number ending in "1."; the
    // column then stays within the text.
    if (end > s_.size()) end = s_.size();
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, end - line_start);
  }

  std::string_view s_;
  // The one cursor that all methods share; between calls it stands behind the last token consumed.
  // Error positions are computed from it.
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------
// An already parsed value (object keys come in nlohmann's byte order).

class ValueSource final : public Source {
 public:
  // Stores the address of the value, which must outlive this source. pending_ is the value that
  // the next read applies to; next_key and next_element move it on to each member.
  explicit ValueSource(const nlohmann::json& v) { pending_ = &v; }

  std::string locate(std::string message) override { return message; }

  Kind peek_kind() override {
    const auto& v = *pending_;
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        return Kind::Null;
      case nlohmann::json::value_t::boolean:
        return Kind::Bool;
      case nlohmann::json::value_t::string:
        return Kind::String;
      case nlohmann::json::value_t::array:
        return Kind::Array;
      case nlohmann::json::value_t::object:
        return Kind::Object;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        return Kind::Number;
      default:
        fail("invalid type: unsupported JSON value");
    }
  }

  void begin_object() override { frames_.push_back({pending_, pending_->begin(), 0, true}); }
  bool next_key(std::string& key) override {
    auto& f = frames_.back();
    if (f.it == f.node->end()) {
      frames_.pop_back();
      return false;
    }
    key = f.it.key();
    // The iterator moves on before the member is read, so reading a nested array may push and pop
    // its own frame without disturbing this one, and skip_value has nothing to do.
    pending_ = &*f.it;
    ++f.it;
    return true;
  }
  void begin_array() override { frames_.push_back({pending_, pending_->begin(), 0, false}); }
  bool next_element() override {
    auto& f = frames_.back();
    if (f.it == f.node->end()) {
      frames_.pop_back();
      return false;
    }
    pending_ = &*f.it;
    ++f.it;
    ++f.count;
    return true;
  }
  // Compares the array's full size with the elements handed out: five elements where four were
  // read give "invalid length 5", naming the real size, which the text reader does not know.
  void end_array(size_t, const char* what) override {
    auto& f = frames_.back();
    const size_t total = f.node->size();
    if (total != f.count) fail(fmt::format("invalid length {}, expected {}", total, what));
    frames_.pop_back();
  }
  void read_null() override {}
  bool read_bool() override { return pending_->get<bool>(); }
  Number read_number() override {
    const auto& v = *pending_;
    Number n;
    // The unsigned test has to come first, because is_number_integer() is true for unsigned values
    // as well, and reading those as int64_t would spoil the ones above its maximum.
    if (v.is_number_unsigned()) {
      n.type = Number::Type::Unsigned;
      n.u = v.get<uint64_t>();
      n.f = static_cast<double>(n.u);
    } else if (v.is_number_integer()) {
      n.i = v.get<int64_t>();
      // nlohmann may hold a non-negative integer in its signed type, for instance when it was
      // built from an int. It is filed as Unsigned so that the range check in read_integer sees
      // it.
      n.type = n.i < 0 ? Number::Type::Negative : Number::Type::Unsigned;
      if (n.i >= 0) n.u = static_cast<uint64_t>(n.i);
      n.f = static_cast<double>(n.i);
    } else {
      n.type = Number::Type::Float;
      n.f = v.get<double>();
    }
    return n;
  }
  std::string read_string() override { return pending_->get<std::string>(); }
  void skip_value() override {}
  std::string take_unexpected() override {
    switch (peek_kind()) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return read_bool() ? "boolean `true`" : "boolean `false`";
      case Kind::Number:
        return describe_number(read_number());
      case Kind::String:
        return "string " + quote_for_message(read_string());
      case Kind::Array:
        return "sequence";
      case Kind::Object:
        return "map";
    }
    return "value";
  }

 private:
  // One open container with the iterator to its next member; `count` is the number of array
  // elements handed out so far, which end_array compares with the size.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
    size_t count;
    bool object;
  };
  const nlohmann::json* pending_ = nullptr;
  std::vector<Frame> frames_;
};

}  // namespace

Result<RecordConfig> parse_config_json(std::string_view text) {
  // utf8_lossy returns valid text unchanged, a genuine U+FFFD included, so any difference means
  // that an invalid sequence was replaced.
  if (utf8_lossy(text) != text) return make_error("invalid UTF-8 in the text");
  TextSource src(text);
  try {
    RecordConfig c = read_record(src);
    // Inside the try block because text behind the record fails the same way as an error within
    // it, and the record already read is then dropped.
    src.finish();
    return c;
  } catch (const ReadError& e) {
    return make_error(e.text);
  }
}

// Runs the same walk as the text form. Object members arrive in nlohmann's key order, so with
// several bad fields the one reported first may differ from the one the text reader would name.
Result<RecordConfig> config_from_value(const nlohmann::json& value) {
  ValueSource src(value);
  try {
    return read_record(src);
  } catch (const ReadError& e) {
    return make_error(e.text);
  }
}

// Uses the field reader directly on a lone value, so null is an invalid type here and not an empty
// result.
Result<uint32_t> u32_from_value(const nlohmann::json& value) {
  ValueSource src(value);
  try {
    return read_integer<uint32_t>(src, "u32");
  } catch (const ReadError& e) {
    return make_error(e.text);
  }
}

Result<std::string> string_from_value(const nlohmann::json& value) {
  ValueSource src(value);
  try {
    return read_string_field(src);
  } catch (const ReadError& e) {
    return make_error(e.text);
  }
}

}  // namespace vidlark::config
