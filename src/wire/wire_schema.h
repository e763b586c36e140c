#pragma once
// The inbound messages as one table: each variant's tag and its members, with their wire names,
// the field each fills, what an absent one holds, and (by their order) their place in the array
// form. The reader's member lookup, the field count, the choice lists and the construction of each
// Inbound alternative are all derived from it; adding a member is one row here plus its field.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "wire/wire_protocol.h"

namespace wire {

/// A pointer to a member of type T of Struct. (An alias: clang-format 14 and 19 space a
/// spelled-out member pointer differently.)
template <class Struct, class T>
using MemberPointer = T Struct::*;

/// One member of a variant. `fallback` is what an absent member holds; without one the member is
/// required.
template <class Struct, class T>
struct Member {
  using Type = T;
  std::string_view name;
  MemberPointer<Struct, T> field;
  std::optional<T> fallback;
};

template <class Struct, class T>
constexpr Member<Struct, T> required(std::string_view name, MemberPointer<Struct, T> field) {
  return {name, field, std::nullopt};
}
template <class Struct, class T>
constexpr Member<Struct, T> defaulted(std::string_view name, MemberPointer<Struct, T> field,
                                      std::type_identity_t<T> fallback = T{}) {
  return {name, field, std::move(fallback)};
}

template <class Struct, class... Members>
struct Variant {
  using Type = Struct;
  std::string_view tag;
  std::string_view name;  // how the array form's length error names it
  std::tuple<Members...> members;
};

template <class Struct, class... Members>
constexpr Variant<Struct, Members...> variant(std::string_view tag, std::string_view name,
                                              Members... members) {
  return {tag, name, std::tuple<Members...>{members...}};
}

// In the declaration order of Inbound: the array form and the unknown-tag error depend on it.
inline constexpr auto kInbound = std::tuple{
    variant<MouseMove>("rc-mouse-move", "MouseMove",  //
                       required("x", &MouseMove::x), required("y", &MouseMove::y),
                       defaulted("t", &MouseMove::t)),
    variant<MouseButton>("rc-mouse-button", "MouseButton",  //
                         required("button", &MouseButton::button),
                         required("down", &MouseButton::down), required("x", &MouseButton::x),
                         required("y", &MouseButton::y), defaulted("t", &MouseButton::t)),
    variant<MouseWheel>("rc-mouse-wheel", "MouseWheel",  //
                        defaulted("dx", &MouseWheel::dx), defaulted("dy", &MouseWheel::dy),
                        required("x", &MouseWheel::x), required("y", &MouseWheel::y),
                        defaulted("t", &MouseWheel::t)),
    variant<Key>("rc-key", "Key",  //
                 required("usage", &Key::usage), required("down", &Key::down),
                 defaulted("mods", &Key::mods), defaulted("t", &Key::t)),
    variant<ClipSet>("rc-clip-set", "ClipSet",  //
                     required("kind2", &ClipSet::kind2), required("data", &ClipSet::data)),
    variant<ClipRequest>("rc-clip-request", "ClipRequest"),
    variant<ReleaseAll>("rc-release-all", "ReleaseAll"),
    variant<RequestPermissions>("rc-request-permissions", "RequestPermissions"),
    variant<TypeText>("rc-type", "TypeText", required("text", &TypeText::text)),
};

/// A value spelled as a word on the wire.
template <class E>
struct Spelling {
  std::string_view word;
  E value;
};

inline constexpr std::array kButtonSpellings{
    Spelling<PointerButton>{"left", PointerButton::Left},
    Spelling<PointerButton>{"right", PointerButton::Right},
    Spelling<PointerButton>{"middle", PointerButton::Middle},
};
inline constexpr std::array kClipKindSpellings{Spelling<ClipKind>{"text", ClipKind::Text}};

/// The flags of KeyMods, in declaration order: their names in the object form, their places in
/// the array form.
struct Flag {
  std::string_view name;
  MemberPointer<KeyMods, bool> field;
};
inline constexpr std::array kModFlags{Flag{"shift", &KeyMods::shift}, Flag{"ctrl", &KeyMods::ctrl},
                                      Flag{"alt", &KeyMods::alt}, Flag{"meta", &KeyMods::meta}};

inline constexpr std::string_view kTagName = "kind";

// ---------------------------------------------------------------------------------------------
// Derived from the table.

inline constexpr std::size_t kVariantCount = std::tuple_size_v<decltype(kInbound)>;
static_assert(kVariantCount == std::variant_size_v<Inbound>);

template <std::size_t V>
using VariantRow = std::remove_cvref_t<decltype(std::get<V>(kInbound))>;

template <std::size_t V>
inline constexpr std::size_t kMemberCount =
    std::tuple_size_v<decltype(std::declval<VariantRow<V>>().members)>;

namespace detail {
template <class F, std::size_t... V>
constexpr void each_variant(F&& f, std::index_sequence<V...>) {
  (f(std::integral_constant<std::size_t, V>{}), ...);
}
/// Calls f(integral_constant<V>) for every variant in table order.
template <class F>
constexpr void each_variant(F&& f) {
  each_variant(f, std::make_index_sequence<kVariantCount>{});
}

/// Calls f(member) for every member of variant V in table order.
template <std::size_t V, class F>
constexpr void each_member(F&& f) {
  std::apply([&](const auto&... member) { (f(member), ...); }, std::get<V>(kInbound).members);
}

template <std::size_t... V>
constexpr bool alternatives_match(std::index_sequence<V...>) {
  return (std::is_same_v<typename VariantRow<V>::Type, std::variant_alternative_t<V, Inbound>> &&
          ...);
}
static_assert(alternatives_match(std::make_index_sequence<kVariantCount>{}),
              "the table lists the Inbound alternatives in their declaration order");

constexpr std::size_t kMostMembers = [] {
  std::size_t most = 0;
  each_variant([&](auto v) { most = std::max(most, kMemberCount<v>); });
  return most;
}();

// Every member name once, in order of first appearance; the type of the field it fills, as far
// as the reader cares: whether it collects KeyMods flags.
struct NameRow {
  std::string_view name;
  bool holds_flags = false;
};
constexpr auto kAllNames = [] {
  std::array<NameRow, kVariantCount * kMostMembers> rows{};
  std::size_t count = 0;
  each_variant([&](auto v) {
    each_member<v>([&](const auto& member) {
      const bool flags =
          std::is_same_v<typename std::remove_cvref_t<decltype(member)>::Type, KeyMods>;
      for (std::size_t i = 0; i < count; ++i) {
        if (rows[i].name == member.name) {
          // One name, one kind of value, whichever variant holds it: the reader keeps it before
          // it knows the variant.
          if (rows[i].holds_flags != flags) throw "a member name holds two kinds of value";
          return;
        }
      }
      rows[count++] = NameRow{member.name, flags};
    });
  });
  return std::pair{rows, count};
}();
}  // namespace detail

/// How many different member names the variants have.
inline constexpr std::size_t kNameCount = detail::kAllNames.second;

/// Every member name once; an index into this is a name's slot.
inline constexpr auto kNames = [] {
  std::array<detail::NameRow, kNameCount> names{};
  for (std::size_t i = 0; i < kNameCount; ++i) names[i] = detail::kAllNames.first[i];
  return names;
}();

/// The slot of the one name whose member is a KeyMods; the reader keeps its flags.
inline constexpr std::size_t kFlagsSlot = [] {
  std::size_t slot = kNameCount;
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (!kNames[i].holds_flags) continue;
    if (slot != kNameCount) throw "the reader keeps the flags of one member name only";
    slot = i;
  }
  return slot;
}();

constexpr int slot_of(std::string_view name) {
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (kNames[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

/// The tags in table order.
inline constexpr auto kTags = [] {
  std::array<std::string_view, kVariantCount> tags{};
  detail::each_variant([&](auto v) { tags[v] = std::get<v>(kInbound).tag; });
  return tags;
}();

/// For each variant, the slot of each member in array-form order, and how many there are.
struct VariantSlots {
  std::array<std::int8_t, detail::kMostMembers> by_position{};
  std::size_t count = 0;
  /// The member's position for each slot, or -1 when the variant has no member of that name.
  std::array<std::int8_t, kNameCount> position{};
};
inline constexpr auto kSlots = [] {
  std::array<VariantSlots, kVariantCount> table{};
  detail::each_variant([&](auto v) {
    VariantSlots& row = table[v];
    row.position.fill(-1);
    detail::each_member<v>([&](const auto& member) {
      const int slot = slot_of(member.name);
      if (row.position[static_cast<std::size_t>(slot)] >= 0) throw "a variant names a member twice";
      row.position[static_cast<std::size_t>(slot)] = static_cast<std::int8_t>(row.count);
      row.by_position[row.count++] = static_cast<std::int8_t>(slot);
    });
  });
  return table;
}();

}  // namespace wire
