#pragma once
// The names the reader knows (the tag, the members, the KeyMods flags), each packed into one word,
// and the key being read, so that a key is told from every name with one comparison each.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/wire_schema.h"

namespace wire {

/// A name of up to eight bytes, packed into one word.
struct PackedName {
  std::uint64_t word = 0;
  std::size_t size = 0;
};
using NameBytes = std::array<char, sizeof(std::uint64_t)>;

constexpr PackedName pack(std::string_view name) {
  NameBytes bytes{};
  for (std::size_t i = 0; i < name.size(); ++i) bytes[i] = name[i];
  return {std::bit_cast<std::uint64_t>(bytes), name.size()};
}

constexpr bool fits(std::string_view name) { return name.size() <= sizeof(std::uint64_t); }
static_assert(fits(kTagName));
static_assert(std::ranges::all_of(kNames, [](const auto& row) { return fits(row.name); }));
static_assert(std::ranges::all_of(kModFlags, [](const Flag& flag) { return fits(flag.name); }));

inline constexpr PackedName kPackedTag = pack(kTagName);
inline constexpr auto kPackedNames = [] {
  std::array<PackedName, kNameCount> packed{};
  for (std::size_t i = 0; i < kNameCount; ++i) packed[i] = pack(kNames[i].name);
  return packed;
}();
inline constexpr auto kPackedFlags = [] {
  std::array<PackedName, kModFlags.size()> packed{};
  for (std::size_t i = 0; i < kModFlags.size(); ++i) packed[i] = pack(kModFlags[i].name);
  return packed;
}();

/// The key being read, as far as it can still be a name the reader knows: longer keys are not
/// assembled, only marked.
class KeyBeingRead {
 public:
  void append(std::string_view piece) {
    if (piece.size() > bytes_.size() - size_) {
      too_long_ = true;
      return;
    }
    for (const char c : piece) bytes_[size_++] = c;
  }
  [[nodiscard]] bool is(const PackedName& name) const {
    return !too_long_ && size_ == name.size && std::bit_cast<std::uint64_t>(bytes_) == name.word;
  }
  /// Index of the key among `names`, or -1.
  template <std::size_t N>
  [[nodiscard]] int among(const std::array<PackedName, N>& names) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (is(names[i])) return static_cast<int>(i);
    }
    return -1;
  }
  void clear() {
    bytes_ = {};
    size_ = 0;
    too_long_ = false;
  }

 private:
  NameBytes bytes_{};
  std::size_t size_ = 0;
  bool too_long_ = false;
};

}  // namespace wire
