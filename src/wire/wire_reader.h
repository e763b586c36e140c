#pragma once
// The streaming reader: one pass of a SAX parser over a message that judges the tag as soon as it
// is read and keeps, in a fixed amount of memory beyond the message itself, only what decoding the
// members will look at.

#include <array>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>

#include "support/error.h"
#include "wire/wire_schema.h"

namespace wire {

enum class Met : std::uint8_t { String, Integer, Float, Bool, Null, Map, Seq };

/// One value as the reader met it; of a container, only its kind. Fields that `met` (and `width`)
/// do not name are left as they were.
struct Scalar {
  /// Which field holds an integer: i, u, or (beyond 64 bits) only its digits in `text`.
  enum class Width : std::uint8_t { I64, U64, Wide };

  Met met;
  bool boolean;
  Width width;
  std::int64_t i;
  std::uint64_t u;
  double d;  // floats, and integers beyond 64 bits, as the nearest double
  /// Strings; the digits of integers beyond 64 bits. A view into the message, or into `copy`.
  std::string_view text;
  /// The Reading's copy of a text that escapes made the reader assemble; whoever takes the text
  /// may take the copy.
  std::string* copy;
};

/// Where a name occurred among the members of an object (or a place in an array was filled),
/// and the first occurrence's value. Occurrences after the second change nothing a decoder
/// reports, so they are only skipped.
struct Occurrence {
  std::uint64_t first = 0;   // 1-based ordinal among the members or elements; 0: absent
  std::uint64_t repeat = 0;  // ordinal of the second occurrence; 0: none
  Scalar value;              // set with `first`
};

enum class Form : std::uint8_t { Object, Array };

/// What the reader kept of one message that passed it: an object or array with a known tag.
struct Reading {
  Form form = Form::Object;
  std::size_t variant = 0;                     // index into kInbound
  std::uint64_t elements = 0;                  // array form: how many elements follow the tag
  std::array<Occurrence, kNameCount> members;  // by name slot; in the array form, by position
  /// The entries of the first occurrence of the KeyMods member, by flag: by name when it is an
  /// object, by position when it is an array (the first four only).
  std::array<Occurrence, kModFlags.size()> flags;
  std::uint64_t flag_entries = 0;  // how many entries it had
  /// Texts that could not stay views into the message: those with escapes, or given in pieces.
  std::forward_list<std::string> copies;
};

/// Reads one message. `text` must outlive `reading`, whose texts may be views into it. Fails when
/// the text is no JSON, no object or array, or holds no usable tag; the description then ends in
/// " at line L column C", the 1-based line and byte column of the last character read when the
/// problem showed.
Result<void> read_message(std::string_view text, Reading& reading);

}  // namespace wire
