#include "wire/wire_protocol.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "support/json_string.h"
#include "support/overloaded.h"
#include "wire/wire_errors.h"
#include "wire/wire_reader.h"
#include "wire/wire_schema.h"

namespace wire {
namespace {

// ---------------------------------------------------------------------------------------------
// One value of each field type.

float to_f32(double d) {
  // Beyond the largest float by half a unit or more, the nearest float is infinity. Spelled out
  // because converting an out-of-range double to float is undefined in C++.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Result<void> decode(const Scalar& s, float& out) {
  if (s.met == Met::Float) {
    out = to_f32(s.d);
    return {};
  }
  if (s.met != Met::Integer) return fail(invalid_type(s, "f32"));
  switch (s.width) {
    case Scalar::Width::I64:
      out = static_cast<float>(s.i);
      return {};
    case Scalar::Width::U64:
      out = static_cast<float>(s.u);
      return {};
    case Scalar::Width::Wide:
      break;
  }
  // Straight from the digits: going through double could round twice.
  const std::string_view digits = s.text;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  (void)end;
  if (err == std::errc::result_out_of_range) {
    out = digits.front() == '-' ? -std::numeric_limits<float>::infinity()
                                : std::numeric_limits<float>::infinity();
  }
  return {};
}

Result<void> decode(const Scalar& s, bool& out) {
  if (s.met != Met::Bool) return fail(invalid_type(s, "a boolean"));
  out = s.boolean;
  return {};
}

Result<void> decode(const Scalar& s, std::uint32_t& out) {
  if (s.met != Met::Integer) return fail(invalid_type(s, "u32"));
  if (s.width != Scalar::Width::I64 || s.i < 0 || s.i > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_value(s, "u32"));
  }
  out = static_cast<std::uint32_t>(s.i);
  return {};
}

Result<void> decode(const Scalar& s, std::optional<std::int64_t>& out) {
  if (s.met == Met::Null) {
    out.reset();
    return {};
  }
  if (s.met != Met::Integer) return fail(invalid_type(s, "i64"));
  if (s.width != Scalar::Width::I64) return fail(invalid_value(s, "i64"));
  out = s.i;
  return {};
}

Result<void> decode(const Scalar& s, std::string& out) {
  if (s.met != Met::String) return fail(invalid_type(s, "a string"));
  // A copy the reader had to assemble is this member's alone: take it rather than copy it again.
  if (s.copy != nullptr) {
    out = std::move(*s.copy);
  } else {
    out = s.text;
  }
  return {};
}

template <class E, std::size_t N>
Result<void> decode_spelled(const Scalar& s, const std::array<Spelling<E>, N>& spellings, E& out) {
  if (s.met != Met::String) return fail(invalid_type(s, kIdentifier));
  for (const Spelling<E>& spelling : spellings) {
    if (spelling.word == s.text) {
      out = spelling.value;
      return {};
    }
  }
  std::array<std::string_view, N> words;
  for (std::size_t i = 0; i < N; ++i) words[i] = spellings[i].word;
  return fail(unknown_variant(s.text, one_of(words)));
}

Result<void> decode(const Scalar& s, PointerButton& out) {
  return decode_spelled(s, kButtonSpellings, out);
}
Result<void> decode(const Scalar& s, ClipKind& out) {
  return decode_spelled(s, kClipKindSpellings, out);
}

// ---------------------------------------------------------------------------------------------
// Members, in the order the message gave them.

// The problem that came first in the message; members (and flags) are judged in the order they
// came, however the reader kept them.
class FirstFault {
 public:
  void offer(std::uint64_t at, Error error) {
    if (at >= at_) return;
    at_ = at;
    error_ = std::move(error);
  }
  /// Whether a problem came before the `at`th member, so that nothing there can change the answer.
  [[nodiscard]] bool before(std::uint64_t at) const { return at_ < at; }
  explicit operator bool() const { return error_.has_value(); }
  Error take() && { return std::move(*error_); }

 private:
  std::uint64_t at_ = std::numeric_limits<std::uint64_t>::max();
  std::optional<Error> error_;
};

Result<void> decode_flags(const Reading& reading, const Occurrence& member, KeyMods& out) {
  if (member.value.met == Met::Map) {
    FirstFault fault;
    for (std::size_t i = 0; i < kModFlags.size(); ++i) {
      const Occurrence& entry = reading.flags[i];
      if (entry.first == 0) continue;
      if (auto decoded = decode(entry.value, out.*kModFlags[i].field); !decoded) {
        fault.offer(entry.first, std::move(decoded).error());
      } else if (entry.repeat != 0) {
        fault.offer(entry.repeat, Error{duplicate_field(kModFlags[i].name)});
      }
    }
    if (fault) return fail(std::move(fault).take());
    return {};
  }
  if (member.value.met == Met::Seq) {
    const auto filled = std::min<std::uint64_t>(reading.flag_entries, kModFlags.size());
    for (std::size_t i = 0; i < filled; ++i) {
      if (auto decoded = decode(reading.flags[i].value, out.*kModFlags[i].field); !decoded) {
        return decoded;
      }
    }
    if (reading.flag_entries > kModFlags.size()) {
      return fail(too_many_elements(reading.flag_entries, kModFlags.size()));
    }
    return {};
  }
  return fail(invalid_type(member.value, "struct KeyMods"));
}

template <class T>
Result<void> decode_member(const Reading&, const Occurrence& member, T& out) {
  return decode(member.value, out);
}
Result<void> decode_member(const Reading& reading, const Occurrence& member, KeyMods& out) {
  return decode_flags(reading, member, out);
}

template <std::size_t V, std::size_t I>
void decode_present(const Reading& reading, typename VariantRow<V>::Type& message,
                    FirstFault& fault) {
  constexpr const auto& member = std::get<I>(std::get<V>(kInbound).members);
  constexpr auto slot = static_cast<std::size_t>(kSlots[V].by_position[I]);
  const Occurrence& seen = reading.members[slot];
  if (seen.first == 0 || fault.before(seen.first)) return;
  if (auto decoded = decode_member(reading, seen, message.*member.field); !decoded) {
    fault.offer(seen.first, std::move(decoded).error());
  } else if (seen.repeat != 0) {
    fault.offer(seen.repeat, Error{duplicate_field(member.name)});
  }
}

template <std::size_t V, std::size_t I>
void fill_absent(const Reading& reading, typename VariantRow<V>::Type& message,
                 std::optional<std::string>& missing) {
  constexpr const auto& member = std::get<I>(std::get<V>(kInbound).members);
  constexpr auto slot = static_cast<std::size_t>(kSlots[V].by_position[I]);
  if (reading.members[slot].first != 0) return;
  if (member.fallback) {
    message.*member.field = *member.fallback;
  } else if (!missing) {
    missing = reading.form == Form::Object
                  ? missing_field(member.name)
                  : too_few_elements(reading.elements, std::get<V>(kInbound).name, kMemberCount<V>);
  }
}

// Problems with present members first, in the order they came; then the first absent required
// member in declaration order; then, in the array form, elements beyond the last member.
template <std::size_t V>
Result<Inbound> construct(const Reading& reading) {
  typename VariantRow<V>::Type message{};
  constexpr auto members = std::make_index_sequence<kMemberCount<V>>{};
  // The folds are named lambdas, called on a line of their own: clang-format 14 and 19 lay out
  // a lambda called where it is written differently.
  FirstFault fault;
  const auto decode_each = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (decode_present<V, I>(reading, message, fault), ...);
  };
  decode_each(members);
  if (fault) return fail(std::move(fault).take());
  std::optional<std::string> missing;
  const auto fill_each = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fill_absent<V, I>(reading, message, missing), ...);
  };
  fill_each(members);
  if (missing) return fail(std::move(*missing));
  if (reading.form == Form::Array && reading.elements > kMemberCount<V>) {
    return fail(too_many_elements(reading.elements, kMemberCount<V>));
  }
  return Inbound{std::in_place_index<V>, std::move(message)};
}

using Construct = Result<Inbound> (*)(const Reading&);
template <std::size_t... V>
constexpr std::array<Construct, kVariantCount> construct_table(std::index_sequence<V...>) {
  return {&construct<V>...};
}
constexpr auto kConstruct = construct_table(std::make_index_sequence<kVariantCount>{});

}  // namespace
}  // namespace wire

Result<Inbound> parse_inbound(std::string_view text) {
  wire::Reading reading;
  if (auto read = wire::read_message(text, reading); !read) return fail(std::move(read).error());
  return wire::kConstruct[reading.variant](reading);
}

// ---------------------------------------------------------------------------------------------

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
