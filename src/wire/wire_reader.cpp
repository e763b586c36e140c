#include "wire/wire_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>

#include "wire/gathered_text.h"
#include "wire/json_number.h"
#include "wire/packed_name.h"
#include "wire/text_position.h"
#include "wire/wire_errors.h"

namespace json = boost::json;

namespace wire {

namespace {

constexpr auto kRefused = json::error::test_failure;  // the description is in Reader::error

int tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return static_cast<int>(i);
  }
  return -1;
}

// Decode reads for the decoder; Locate only finds where a failed text failed, so it keeps
// nothing but what a refusal describes.
enum class Purpose : std::uint8_t { Decode, Locate };

// The SAX handler. Depth 0 is the message, depth 1 its members (or elements), depth 2 the
// entries of a member that is a container; only those of the KeyMods member are kept.
class Reader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Reader(std::string_view message, Reading& reading, Purpose purpose)
      : message_(message), reading_(reading), purpose_(purpose) {}

  std::string error;  // set when the reader refused the text

  /// Completes the Reading once the whole text was read without a refusal.
  void finish() {
    reading_.variant = static_cast<std::size_t>(variant_);
    if (form_ == Form::Array) reading_.elements = elements_ - 1;
    reading_.form = form_;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(Met::Map, ec); }
  bool on_array_begin(json::error_code& ec) { return open(Met::Seq, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (reads_key()) key_.append({s.data(), s.size()});
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (!reads_key()) return true;
    key_.append({s.data(), s.size()});
    const bool ok = depth_ == 1 ? member_key(ec) : entry_key();
    key_.clear();
    return ok;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (wanted()) text_.append({s.data(), s.size()}, message_, reading_.copies);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    Scalar value{};
    value.met = Met::String;
    if (wanted()) {
      text_.append({s.data(), s.size()}, message_, reading_.copies);
      text_.take(value);
    }
    return scalar(std::move(value), ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append({s.data(), s.size()}, message_, reading_.copies);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    number_.drop(reading_.copies);
    Scalar value{};
    value.met = Met::Integer;
    value.i = i;
    return scalar(std::move(value), ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    number_.drop(reading_.copies);
    Scalar value{};
    value.met = Met::Integer;
    value.width = Scalar::Width::U64;
    value.u = u;
    return scalar(std::move(value), ec);
  }
  bool on_double(double approximate, json::string_view s, json::error_code& ec) {
    number_.append({s.data(), s.size()}, message_, reading_.copies);
    const std::string_view digits = number_.view();
    Scalar value{};
    value.met = is_decimal(digits) ? Met::Float : Met::Integer;
    const bool keep = wanted();
    // The parser's own double is not always the nearest one: read the digits again.
    if ((keep || !(std::fabs(approximate) < kSurelyInRange)) &&
        !read_short_decimal(digits, value.d)) {
      const auto [end, err] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value.d);
      (void)end;
      if (err == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large has no double at all.
        if (std::isinf(approximate) || std::fabs(approximate) > 1.0) {
          return refuse("number out of range", ec);
        }
        value.d = digits.front() == '-' ? -0.0 : 0.0;
      }
    }
    if (value.met == Met::Integer) value.width = Scalar::Width::Wide;
    if (keep && value.met == Met::Integer) {
      number_.take(value);
    } else {
      number_.drop(reading_.copies);
    }
    return scalar(std::move(value), ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    Scalar value{};
    value.met = Met::Bool;
    value.boolean = b;
    return scalar(std::move(value), ec);
  }
  bool on_null(json::error_code& ec) {
    Scalar value{};
    value.met = Met::Null;
    return scalar(std::move(value), ec);
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr int kNone = -1;
  static constexpr int kTag = -2;

  bool refuse(std::string description, json::error_code& ec) {
    error = std::move(description);
    ec = kRefused;
    return false;
  }

  // Top-level keys always (one may be the tag); entry keys inside the KeyMods member.
  [[nodiscard]] bool reads_key() const { return depth_ == 1 || (depth_ == 2 && collecting_); }

  // Whether the value now being read is one the decoder or a refusal will look at.
  [[nodiscard]] bool wanted() const {
    switch (depth_) {
      case 0:
        return true;
      case 1:
        return target_ == kTag || (target_ >= 0 && target_first_);
      case 2:
        return collecting_ && entry_ >= 0 &&
               reading_.flags[static_cast<std::size_t>(entry_)].first == 0;
      default:
        return false;
    }
  }

  bool member_key(json::error_code& ec) {
    ++ordinal_;
    target_ = kNone;
    if (key_.is(kPackedTag)) {
      if (tag_seen_) return refuse(duplicate_field(kTagName), ec);
      target_ = kTag;
      return true;
    }
    if (purpose_ == Purpose::Locate) return true;
    const int slot = key_.among(kPackedNames);
    // Before the tag, any variant's name may be needed; after it, only the variant's own.
    if (slot < 0 ||
        (tag_seen_ &&
         kSlots[static_cast<std::size_t>(variant_)].position[static_cast<std::size_t>(slot)] < 0)) {
      return true;
    }
    target_ = slot;
    target_first_ = reading_.members[static_cast<std::size_t>(slot)].first == 0;
    return true;
  }

  bool entry_key() {
    ++entries_;
    entry_ = key_.among(kPackedFlags);
    return true;
  }

  bool tag_value(const Scalar& value, json::error_code& ec) {
    tag_seen_ = true;
    if (value.met != Met::String) return refuse(invalid_type(value, kIdentifier), ec);
    variant_ = tag_index(value.text);
    if (variant_ < 0) return refuse(unknown_variant(value.text, one_of(kTags)), ec);
    return true;
  }

  // The next array element's place: the tag, a member of the variant, or one past them.
  void next_element() {
    ++elements_;
    ordinal_ = elements_;
    target_ = kNone;
    if (purpose_ == Purpose::Locate) return;
    const VariantSlots& slots = kSlots[static_cast<std::size_t>(variant_)];
    if (elements_ - 1 < slots.count) {
      target_ = slots.by_position[elements_ - 1];
      target_first_ = true;
    }
  }

  // A member's value (or an element) has been read; a container only just begun.
  bool member_value(Scalar&& value, json::error_code& ec) {
    if (target_ == kTag) {
      if (!tag_value(value, ec)) return false;
    } else if (target_ >= 0) {
      Occurrence& seen = reading_.members[static_cast<std::size_t>(target_)];
      if (seen.first == 0) {
        seen.first = ordinal_;
        seen.value = std::move(value);
      } else if (seen.repeat == 0) {
        seen.repeat = ordinal_;
      }
    }
    if (form_ == Form::Array) {
      next_element();
    } else {
      target_ = kNone;
    }
    return true;
  }

  void entry_value(Scalar&& value) {
    if (flags_form_ == Form::Array) {
      if (entries_ < reading_.flags.size()) {
        Occurrence& place = reading_.flags[entries_];
        place.first = entries_ + 1;
        place.value = std::move(value);
      }
      ++entries_;
      entry_ = entries_ < reading_.flags.size() ? static_cast<int>(entries_) : kNone;
      return;
    }
    if (entry_ >= 0) {
      Occurrence& seen = reading_.flags[static_cast<std::size_t>(entry_)];
      if (seen.first == 0) {
        seen.first = entries_;
        seen.value = std::move(value);
      } else if (seen.repeat == 0) {
        seen.repeat = entries_;
      }
    }
    entry_ = kNone;
  }

  bool scalar(Scalar&& value, json::error_code& ec) {
    switch (depth_) {
      case 0:
        return refuse(invalid_type(value, kWholeMessage), ec);
      case 1:
        return member_value(std::move(value), ec);
      case 2:
        if (collecting_) entry_value(std::move(value));
        return true;
      default:
        return true;
    }
  }

  bool open(Met met, json::error_code& ec) {
    switch (depth_) {
      case 0:
        form_ = met == Met::Map ? Form::Object : Form::Array;
        if (form_ == Form::Array) target_ = kTag;
        break;
      case 1: {
        const bool flags = target_ == static_cast<int>(kFlagsSlot) && target_first_;
        Scalar marker{};
        marker.met = met;
        if (!member_value(std::move(marker), ec)) return false;
        if (flags) {
          collecting_ = true;
          flags_form_ = met == Met::Map ? Form::Object : Form::Array;
          entries_ = 0;
          entry_ = flags_form_ == Form::Array ? 0 : kNone;
        }
        break;
      }
      case 2:
        if (collecting_) {
          Scalar marker{};
          marker.met = met;
          entry_value(std::move(marker));
        }
        break;
      default:
        break;
    }
    ++depth_;
    return true;
  }

  bool close(json::error_code& ec) {
    --depth_;
    if (depth_ == 0) {
      // An empty array has no tag either: the tag is missing in both forms.
      if (!tag_seen_) return refuse(missing_field(kTagName), ec);
    } else if (depth_ == 1 && collecting_) {
      collecting_ = false;
      reading_.flag_entries = entries_;
    }
    return true;
  }

  std::string_view message_;
  Reading& reading_;
  Purpose purpose_;

  int depth_ = 0;  // containers open around the next value
  Form form_ = Form::Object;
  bool tag_seen_ = false;
  int variant_ = -1;
  int target_ = kNone;          // where the member being read goes: kTag, kNone or a name slot
  bool target_first_ = false;   // ...and whether it is that name's first occurrence
  std::uint64_t ordinal_ = 0;   // of the member (or element) being read
  std::uint64_t elements_ = 0;  // array form: elements read, the tag included

  bool collecting_ = false;  // inside the first occurrence of the KeyMods member
  Form flags_form_ = Form::Object;
  std::uint64_t entries_ = 0;  // its entries so far
  int entry_ = kNone;          // the flag the entry being read fills, or kNone

  KeyBeingRead key_;
  GatheredText text_;
  GatheredText number_;
};

using Parser = json::basic_parser<Reader>;

// Index of the byte whose reading made the parser give up, or text.size() when it gave up only
// at the end of the input. Runs only after a failure, so it may read the text again: first in
// chunks to find the one that fails, then that chunk byte by byte, since the parser may look
// ahead within the input it holds.
std::size_t failing_offset(std::string_view text) {
  constexpr std::size_t kChunk = 4096;
  std::size_t start = 0;
  {
    Reading scratch;
    Parser parser{json::parse_options{}, text, scratch, Purpose::Locate};
    json::error_code ec;
    for (; start < text.size(); start += kChunk) {
      parser.write_some(true, text.data() + start, std::min(kChunk, text.size() - start), ec);
      if (ec) break;
    }
    if (!ec) return text.size();
  }
  Reading scratch;
  Parser parser{json::parse_options{}, text, scratch, Purpose::Locate};
  json::error_code ec;
  if (start > 0) parser.write_some(true, text.data(), start, ec);
  for (std::size_t i = start; i < text.size(); ++i) {
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
  }
  return text.size();
}

}  // namespace

Result<void> read_message(std::string_view text, Reading& reading) {
  Parser parser{json::parse_options{}, text, reading, Purpose::Decode};
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string description = ec == kRefused ? std::move(parser.handler().error) : ec.message();
    return fail(at_position(std::move(description), text, failing_offset(text)));
  }
  if (used < text.size()) {
    return fail(at_position(json::error_code{json::error::extra_data}.message(), text, used));
  }
  parser.handler().finish();
  return {};
}

}  // namespace wire
