#include "main/wire_protocol.h"

#include <fmt/format.h>

#include <array>
#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "support/json_string.h"

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------------------------------------
// What the reader keeps of the JSON text.
//
// Member values are buffered until the whole text has been read, because "kind"
// may come last and because a fault in the text itself must win over a fault in
// a member. Only two levels are kept: the values of the top-level members and,
// for a member that is an object or array, its own entries (that is all `mods`
// needs). Anything deeper is only counted as "map"/"sequence".

enum class Met : std::uint8_t { String, Integer, Float, Bool, Null, Map, Seq };

struct Scalar {
  Met met = Met::Null;
  bool boolean = false;
  // Integers: exactly one of these holds, in this order of preference.
  bool in_i64 = false;
  bool in_u64 = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0.0;    // Float, and Integer beyond 64 bits
  std::string text;  // String contents; the digits of an Integer beyond 64 bits
};

struct Child {
  std::string key;  // empty for array entries
  Scalar value;
};

using Children = boost::container::small_vector<Child, 4>;

struct Member {
  std::string name;  // empty in the array form
  Scalar value;
  std::uint32_t first_child = 0;
  std::uint32_t child_count = 0;
};

// ---------------------------------------------------------------------------------------------
// The variants and their members.

enum class Field : std::uint8_t { X, Y, T, Button, Down, Dx, Dy, Usage, Mods, Kind2, Data };

struct FieldInfo {
  std::string_view name;
  bool required;
};

constexpr FieldInfo field_info(Field f) {
  switch (f) {
    case Field::X:
      return {"x", true};
    case Field::Y:
      return {"y", true};
    case Field::T:
      return {"t", false};
    case Field::Button:
      return {"button", true};
    case Field::Down:
      return {"down", true};
    case Field::Dx:
      return {"dx", false};
    case Field::Dy:
      return {"dy", false};
    case Field::Usage:
      return {"usage", true};
    case Field::Mods:
      return {"mods", false};
    case Field::Kind2:
      return {"kind2", true};
    case Field::Data:
      return {"data", true};
  }
  return {"", false};
}

struct VariantInfo {
  std::string_view tag;
  std::string_view name;
  std::array<Field, 5> fields;
  std::size_t count;
};

// Declaration order of Inbound: the array form and the unknown-tag error depend
// on it.
constexpr std::array<VariantInfo, 8> kVariants{{
    {"rc-mouse-move", "MouseMove", {Field::X, Field::Y, Field::T}, 3},
    {"rc-mouse-button",
     "MouseButton",
     {Field::Button, Field::Down, Field::X, Field::Y, Field::T},
     5},
    {"rc-mouse-wheel", "MouseWheel", {Field::Dx, Field::Dy, Field::X, Field::Y, Field::T}, 5},
    {"rc-key", "Key", {Field::Usage, Field::Down, Field::Mods, Field::T}, 4},
    {"rc-clip-set", "ClipSet", {Field::Kind2, Field::Data}, 2},
    {"rc-clip-request", "ClipRequest", {}, 0},
    {"rc-release-all", "ReleaseAll", {}, 0},
    {"rc-request-permissions", "RequestPermissions", {}, 0},
}};

constexpr std::string_view kTagChoices =
    "one of `rc-mouse-move`, `rc-mouse-button`, `rc-mouse-wheel`, `rc-key`, "
    "`rc-clip-set`, "
    "`rc-clip-request`, `rc-release-all`, `rc-request-permissions`";
// Expectation for a value that should name a choice (the tag, `button`,
// `kind2`) but is no string.
constexpr std::string_view kIdentifier = "variant identifier";

// Names and tags are short: a plain loop beats a call to memcmp for each candidate.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

int variant_index(std::string_view tag) {
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (same(kVariants[i].tag, tag)) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::size_t kFieldCount = 11;

// For each variant, the position of each field among its members, or -1.
constexpr auto kPositions = [] {
  std::array<std::array<std::int8_t, kFieldCount>, kVariants.size()> table{};
  for (std::size_t v = 0; v < kVariants.size(); ++v) {
    table[v].fill(-1);
    for (std::size_t i = 0; i < kVariants[v].count; ++i) {
      table[v][static_cast<std::size_t>(kVariants[v].fields[i])] = static_cast<std::int8_t>(i);
    }
  }
  return table;
}();

// Position of `name` among the members of variant `v`, or -1.
int member_index(int v, std::string_view name) {
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (same(field_info(static_cast<Field>(f)).name, name)) {
      return kPositions[static_cast<std::size_t>(v)][f];
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Texts of the decode errors.

// Text from the message as it appears in a description: controls escaped so that the
// description stays on one line. A string met is also quoted, with quotes and backslashes
// escaped; a choice value between grave accents is otherwise left as it came.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  if (quoted) out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(ch);
    }
  }
  if (quoted) out.push_back('"');
}

// A double in plain decimal notation with the fewest digits that read back the
// same, and at least one digit after the point: 4.0, 1.5, 100.0, 0.001.
std::string plain_decimal(double d) {
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  (void)ec;  // 64 characters always hold the shortest scientific form of a double
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string integer_text(const Scalar& s) {
  if (s.in_i64) return fmt::format("{}", s.i);
  if (s.in_u64) return fmt::format("{}", s.u);
  return s.text;
}

std::string what_was_met(const Scalar& s) {
  switch (s.met) {
    case Met::String: {
      std::string out = "string ";
      append_escaped(out, s.text, true);
      return out;
    }
    case Met::Integer:
      return fmt::format("integer `{}`", integer_text(s));
    case Met::Float:
      return fmt::format("floating point `{}`", plain_decimal(s.d));
    case Met::Bool:
      return s.boolean ? "boolean `true`" : "boolean `false`";
    case Met::Null:
      return "null";
    case Met::Map:
      return "map";
    case Met::Seq:
      return "sequence";
  }
  return "";
}

std::string invalid_type(const Scalar& s, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what_was_met(s), expected);
}
std::string invalid_value(const Scalar& s, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what_was_met(s), expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_variant(std::string_view value, std::string_view choices) {
  std::string met;
  append_escaped(met, value, false);
  return fmt::format("unknown variant `{}`, expected {}", met, choices);
}
std::string elements_in_sequence(std::size_t met, std::size_t expected) {
  return fmt::format("invalid length {}, expected {} element{} in sequence", met, expected,
                     expected == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------------------------
// The SAX handler: checks the tag while reading and buffers the members.

enum class Form : std::uint8_t { None, Object, Array };

constexpr auto kHandlerFailed = json::error::test_failure;  // the message is in Handler::error

class Handler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Form form = Form::None;
  int variant = -1;
  boost::container::small_vector<Member, 6> members;
  Children children;
  std::string error;  // set when a handler refused the text

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return begin_container(Met::Map, ec); }
  bool on_array_begin(json::error_code& ec) { return begin_container(Met::Seq, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return end_container(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return end_container(ec); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (keeps_next_key()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (!keeps_next_key()) return true;
    key_.append(s.data(), s.size());
    if (depth_ == 1) return top_level_key(ec);
    return true;  // a key inside a member's value; stays in key_ until its value
                  // arrives
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (keeps_next_value()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    Scalar value;
    value.met = Met::String;
    if (keeps_next_value()) {
      text_.append(s.data(), s.size());
      value.text = std::move(text_);
    }
    text_.clear();
    return scalar(std::move(value), ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    number_.clear();
    Scalar value;
    value.met = Met::Integer;
    value.in_i64 = true;
    value.i = i;
    return scalar(std::move(value), ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    number_.clear();
    Scalar value;
    value.met = Met::Integer;
    value.in_u64 = true;
    value.u = u;
    return scalar(std::move(value), ec);
  }
  bool on_double(double approximate, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    Scalar value;
    value.met = number_.find_first_of(".eE") == std::string::npos ? Met::Integer : Met::Float;
    // The parser's own double is not always the nearest one; read the text
    // again.
    const auto [end, err] =
        std::from_chars(number_.data(), number_.data() + number_.size(), value.d);
    (void)end;
    if (err == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large has no double at all.
      if (std::isinf(approximate) || std::fabs(approximate) > 1.0) {
        number_.clear();
        return refuse("number out of range", ec);
      }
      value.d = number_.front() == '-' ? -0.0 : 0.0;
    }
    if (value.met == Met::Integer) value.text = std::move(number_);
    number_.clear();
    return scalar(std::move(value), ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    Scalar value;
    value.met = Met::Bool;
    value.boolean = b;
    return scalar(std::move(value), ec);
  }
  bool on_null(json::error_code& ec) { return scalar(Scalar{}, ec); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool refuse(std::string message, json::error_code& ec) {
    error = std::move(message);
    ec = kHandlerFailed;
    return false;
  }

  [[nodiscard]] bool keeps_next_key() const { return depth_ == 1 || (depth_ == 2 && collecting_); }

  // Whether the value about to be read (at nesting depth_) is one the decoder
  // looks at.
  [[nodiscard]] bool keeps_next_value() const {
    if (depth_ <= 1) return !skip_member_;
    if (depth_ == 2) return collecting_;
    return false;
  }

  bool top_level_key(json::error_code& ec) {
    skip_member_ = false;
    if (same(key_, "kind")) {
      if (tag_seen_) return refuse(duplicate_field("kind"), ec);
      value_is_tag_ = true;
    } else if (variant >= 0 && member_index(variant, key_) < 0) {
      skip_member_ = true;  // known to be ignored: do not keep it
    }
    return true;
  }

  bool tag_value(Scalar&& value, json::error_code& ec) {
    value_is_tag_ = false;
    tag_seen_ = true;
    if (value.met != Met::String) return refuse(invalid_type(value, kIdentifier), ec);
    variant = variant_index(value.text);
    if (variant < 0) return refuse(unknown_variant(value.text, kTagChoices), ec);
    return true;
  }

  // A value at top-level member depth: the tag, or a member to keep.
  bool member_value(Scalar&& value, json::error_code& ec) {
    if (form == Form::Array) {
      const bool is_tag = element_count_++ == 0;
      if (is_tag) return tag_value(std::move(value), ec);
    } else if (value_is_tag_) {
      return tag_value(std::move(value), ec);
    } else if (skip_member_) {
      return true;
    }
    Member& member = members.emplace_back();
    if (form == Form::Object) member.name = std::move(key_);
    member.value = std::move(value);
    return true;
  }

  bool scalar(Scalar&& value, json::error_code& ec) {
    switch (depth_) {
      case 0:
        return refuse(invalid_type(value, "internally tagged enum Inbound"), ec);
      case 1: {
        const bool ok = member_value(std::move(value), ec);
        key_.clear();
        skip_member_ = false;
        return ok;
      }
      case 2:
        if (collecting_) {
          children.push_back(Child{std::move(key_), std::move(value)});
          ++members.back().child_count;
        }
        key_.clear();
        return true;
      default:
        return true;
    }
  }

  bool begin_container(Met met, json::error_code& ec) {
    switch (depth_) {
      case 0:
        form = met == Met::Map ? Form::Object : Form::Array;
        break;
      case 1: {
        Scalar marker;
        marker.met = met;
        const bool keep = !skip_member_ && !(form == Form::Object && value_is_tag_) &&
                          !(form == Form::Array && element_count_ == 0);
        if (!member_value(std::move(marker), ec)) return false;
        key_.clear();
        if (keep) {
          collecting_ = true;
          members.back().first_child = static_cast<std::uint32_t>(children.size());
        }
        break;
      }
      case 2:
        if (collecting_) {
          Scalar marker;
          marker.met = met;
          children.push_back(Child{std::move(key_), std::move(marker)});
          ++members.back().child_count;
        }
        key_.clear();
        break;
      default:
        break;
    }
    ++depth_;
    return true;
  }

  bool end_container(json::error_code& ec) {
    --depth_;
    switch (depth_) {
      case 0:
        // An empty array has no tag either: the tag is missing in both forms.
        if (!tag_seen_) return refuse(missing_field("kind"), ec);
        break;
      case 1:
        collecting_ = false;
        skip_member_ = false;
        key_.clear();
        break;
      default:
        break;
    }
    return true;
  }

  int depth_ = 0;  // containers open around the next value
  bool tag_seen_ = false;
  bool value_is_tag_ = false;  // the object key just read is "kind"
  bool skip_member_ = false;   // the current top-level member is one the variant ignores
  bool collecting_ = false;    // inside a kept member's object or array
  std::size_t element_count_ = 0;
  std::string key_;
  std::string text_;
  std::string number_;
};

using Parser = json::basic_parser<Handler>;

// Index of the byte whose reading made the parser give up, or text.size() when
// it gave up only at the end of the input. Runs only after a failure, so it may
// read the text again.
std::size_t failing_offset(std::string_view text) {
  constexpr std::size_t kChunk = 4096;
  std::size_t start = 0;
  {
    Parser parser{json::parse_options{}};
    json::error_code ec;
    for (; start < text.size(); start += kChunk) {
      parser.write_some(true, text.data() + start, std::min(kChunk, text.size() - start), ec);
      if (ec) break;
    }
    if (!ec) return text.size();
  }
  Parser parser{json::parse_options{}};
  json::error_code ec;
  if (start > 0) parser.write_some(true, text.data(), start, ec);
  for (std::size_t i = start; i < text.size(); ++i) {
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
  }
  return text.size();
}

// " at line L column C": the 1-based line and column (in bytes) of the last
// character read.
std::string at_position(std::string message, std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  if (!text.empty()) {
    const std::size_t last = std::min(offset, text.size() - 1);
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < last; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    column = last - line_start + 1;
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------------------------------------
// Decoding the members of the chosen variant.

struct Values {
  float x = 0.0F;
  float y = 0.0F;
  float dx = 0.0F;
  float dy = 0.0F;
  std::optional<std::int64_t> t;
  PointerButton button = PointerButton::Left;
  bool down = false;
  std::uint32_t usage = 0;
  KeyMods mods;
  ClipKind kind2 = ClipKind::Text;
  std::string data;
};

float to_f32(double d) {
  // Beyond the largest float by half a unit or more, the nearest float is
  // infinity. Spelled out because converting an out-of-range double to float is
  // undefined in C++.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Result<float> decode_f32(const Scalar& s) {
  if (s.met == Met::Integer) {
    if (s.in_i64) return static_cast<float>(s.i);
    if (s.in_u64) return static_cast<float>(s.u);
    // Straight from the digits: going through double could round twice.
    float f = 0.0F;
    const auto [end, err] = std::from_chars(s.text.data(), s.text.data() + s.text.size(), f);
    (void)end;
    if (err == std::errc::result_out_of_range) {
      return s.text.front() == '-' ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    return f;
  }
  if (s.met == Met::Float) return to_f32(s.d);
  return fail(invalid_type(s, "f32"));
}

Result<bool> decode_bool(const Scalar& s) {
  if (s.met == Met::Bool) return s.boolean;
  return fail(invalid_type(s, "a boolean"));
}

Result<std::uint32_t> decode_u32(const Scalar& s) {
  if (s.met != Met::Integer) return fail(invalid_type(s, "u32"));
  if (s.in_i64 && s.i >= 0 && s.i <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(s.i);
  }
  return fail(invalid_value(s, "u32"));
}

Result<std::optional<std::int64_t>> decode_t(const Scalar& s) {
  if (s.met == Met::Null) return std::nullopt;
  if (s.met != Met::Integer) return fail(invalid_type(s, "i64"));
  if (!s.in_i64) return fail(invalid_value(s, "i64"));
  return std::optional<std::int64_t>{s.i};
}

Result<PointerButton> decode_button(const Scalar& s) {
  if (s.met != Met::String) return fail(invalid_type(s, kIdentifier));
  if (s.text == "left") return PointerButton::Left;
  if (s.text == "right") return PointerButton::Right;
  if (s.text == "middle") return PointerButton::Middle;
  return fail(unknown_variant(s.text, "one of `left`, `right`, `middle`"));
}

Result<ClipKind> decode_kind2(const Scalar& s) {
  if (s.met != Met::String) return fail(invalid_type(s, kIdentifier));
  if (s.text == "text") return ClipKind::Text;
  return fail(unknown_variant(s.text, "`text`"));
}

Result<std::string> decode_data(const Scalar& s) {
  if (s.met == Met::String) return s.text;
  return fail(invalid_type(s, "a string"));
}

Result<KeyMods> decode_mods(const Member& member, const Children& children) {
  static constexpr std::array<std::string_view, 4> kNames{"shift", "ctrl", "alt", "meta"};
  KeyMods mods;
  std::array<bool*, 4> flags{&mods.shift, &mods.ctrl, &mods.alt, &mods.meta};
  const auto first = children.begin() + member.first_child;
  const auto last = first + member.child_count;
  if (member.value.met == Met::Map) {
    std::array<bool, 4> seen{};
    for (auto it = first; it != last; ++it) {
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (!same(it->key, kNames[i])) continue;
        if (seen[i]) return fail(duplicate_field(kNames[i]));
        seen[i] = true;
        auto b = decode_bool(it->value);
        if (!b) return fail(std::move(b).error());
        *flags[i] = *b;
      }
    }
    return mods;
  }
  if (member.value.met == Met::Seq) {
    std::size_t i = 0;
    for (auto it = first; it != last && i < flags.size(); ++it, ++i) {
      auto b = decode_bool(it->value);
      if (!b) return fail(std::move(b).error());
      *flags[i] = *b;
    }
    if (member.child_count > flags.size()) {
      return fail(elements_in_sequence(member.child_count, flags.size()));
    }
    return mods;
  }
  return fail(invalid_type(member.value, "struct KeyMods"));
}

template <class T>
Result<void> store(Result<T>&& decoded, T& into) {
  if (!decoded) return fail(std::move(decoded).error());
  into = std::move(*decoded);
  return {};
}

Result<void> decode_field(Field f, const Member& m, const Children& children, Values& v) {
  switch (f) {
    case Field::X:
      return store(decode_f32(m.value), v.x);
    case Field::Y:
      return store(decode_f32(m.value), v.y);
    case Field::Dx:
      return store(decode_f32(m.value), v.dx);
    case Field::Dy:
      return store(decode_f32(m.value), v.dy);
    case Field::T:
      return store(decode_t(m.value), v.t);
    case Field::Button:
      return store(decode_button(m.value), v.button);
    case Field::Down:
      return store(decode_bool(m.value), v.down);
    case Field::Usage:
      return store(decode_u32(m.value), v.usage);
    case Field::Mods:
      return store(decode_mods(m, children), v.mods);
    case Field::Kind2:
      return store(decode_kind2(m.value), v.kind2);
    case Field::Data:
      return store(decode_data(m.value), v.data);
  }
  return {};
}

Inbound build(int variant, Values&& v) {
  switch (variant) {
    case 0:
      return MouseMove{v.x, v.y, v.t};
    case 1:
      return MouseButton{v.button, v.down, v.x, v.y, v.t};
    case 2:
      return MouseWheel{v.dx, v.dy, v.x, v.y, v.t};
    case 3:
      return Key{v.usage, v.down, v.mods, v.t};
    case 4:
      return ClipSet{v.kind2, std::move(v.data)};
    case 5:
      return ClipRequest{};
    case 6:
      return ReleaseAll{};
    default:
      return RequestPermissions{};
  }
}

Result<Inbound> decode_object_form(Handler& h) {
  const VariantInfo& info = kVariants[static_cast<std::size_t>(h.variant)];
  Values values;
  std::array<bool, 5> seen{};
  for (const Member& m : h.members) {
    const int index = member_index(h.variant, m.name);
    if (index < 0) continue;
    const auto i = static_cast<std::size_t>(index);
    const Field f = info.fields[i];
    if (seen[i]) return fail(duplicate_field(field_info(f).name));
    seen[i] = true;
    if (auto r = decode_field(f, m, h.children, values); !r) return fail(std::move(r).error());
  }
  for (std::size_t i = 0; i < info.count; ++i) {
    const FieldInfo fi = field_info(info.fields[i]);
    if (!seen[i] && fi.required) return fail(missing_field(fi.name));
  }
  return build(h.variant, std::move(values));
}

Result<Inbound> decode_array_form(Handler& h) {
  const VariantInfo& info = kVariants[static_cast<std::size_t>(h.variant)];
  const std::size_t met = h.members.size();
  Values values;
  for (std::size_t i = 0; i < info.count; ++i) {
    const Field f = info.fields[i];
    if (i < met) {
      if (auto r = decode_field(f, h.members[i], h.children, values); !r) {
        return fail(std::move(r).error());
      }
    } else if (field_info(f).required) {
      return fail(
          fmt::format("invalid length {}, expected struct variant "
                      "Inbound::{} with {} elements",
                      met, info.name, info.count));
    }
  }
  if (met > info.count) return fail(elements_in_sequence(met, info.count));
  return build(h.variant, std::move(values));
}

}  // namespace

Result<Inbound> parse_inbound(std::string_view text) {
  Parser parser{json::parse_options{}};
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string message = ec == kHandlerFailed ? std::move(parser.handler().error) : ec.message();
    return fail(at_position(std::move(message), text, failing_offset(text)));
  }
  if (used < text.size()) {
    return fail(at_position(json::error_code{json::error::extra_data}.message(), text, used));
  }
  Handler& h = parser.handler();
  if (h.form == Form::Array) return decode_array_form(h);
  return decode_object_form(h);
}

// ---------------------------------------------------------------------------------------------

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang before 17 deduces no aggregates
}  // namespace

std::string encode_outbound(const Outbound& message) {
  std::string out;
  std::visit(Overloaded{
                 [&](const outbound::Hello& m) {
                   out += R"({"kind":"rc-hello","version":)";
                   append_json_string(out, kProtocolVersion);
                   out += R"(,"caps":)";
                   out += caps_json(m.permissions);
                   out += R"(,"permissions":)";
                   out += to_json(m.permissions);
                 },
                 [&](const outbound::ClipValue& m) {
                   out += R"({"kind":"rc-clip-value","kind2":"text","data":)";
                   append_json_string(out, m.data);
                 },
                 [&](const outbound::Permissions& m) {
                   out += R"({"kind":"rc-permissions","permissions":)";
                   out += to_json(m.permissions);
                 },
                 [&](const outbound::Error& m) {
                   out += R"({"kind":"rc-error","code":)";
                   append_json_string(out, m.code);
                   out += R"(,"message":)";
                   append_json_string(out, m.message);
                 },
             },
             message);
  out.push_back('}');
  return out;
}
