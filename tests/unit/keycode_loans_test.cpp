// Which keycode a keysym borrows, from a snapshot of the keymap.

#include "keys/keycode_loans.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kA = 0x61;
constexpr std::uint32_t kKpEnd = 0xFF9C;
constexpr std::uint32_t kKp1 = 0xFFB1;
constexpr std::uint32_t kF13 = 0xFFCA;
constexpr std::uint32_t kF14 = 0xFFCB;

// Keycodes 8 to 12, two keysyms each: 8 and 11 empty, 10 the keypad key, 12 only a second level.
KeyboardMapping small_keymap() { return {8, 12, 2, {0, 0, kA, 0x41, kKpEnd, kKp1, 0, 0, 0, kF14}}; }

TEST(KeyboardMapping, OnlyAFirstKeysymCountsAsPlain) {
  const KeyboardMapping mapping = small_keymap();
  EXPECT_EQ(mapping.plain_keycode(kA), 9);
  EXPECT_EQ(mapping.plain_keycode(kKpEnd), 10);
  EXPECT_EQ(mapping.plain_keycode(kKp1), std::nullopt);  // needs Num Lock or Shift
  EXPECT_EQ(mapping.plain_keycode(kF14), std::nullopt);  // needs a second level
  EXPECT_EQ(mapping.plain_keycode(0), std::nullopt);
  EXPECT_TRUE(mapping.empty(8));
  EXPECT_FALSE(mapping.empty(12));
  EXPECT_FALSE(mapping.empty(7));
  EXPECT_FALSE(mapping.empty(13));
}

TEST(KeycodeLoans, EachKeysymGetsItsOwnEmptyKeycodeUntilNoneIsLeft) {
  KeyboardMapping mapping = small_keymap();
  KeycodeLoans loans;
  auto first = loans.pick(mapping);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 11);  // highest first
  loans.lend(kF13, *first);
  mapping.set(*first, kF13);
  auto second = loans.pick(mapping);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 8);
  loans.lend(kKp1, *second);
  EXPECT_EQ(loans.find(kF13), 11);
  EXPECT_EQ(loans.find(kKp1), 8);
  EXPECT_EQ(loans.find(kA), std::nullopt);

  const auto none = loans.pick(mapping);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no spare keycode is left for a key outside the keymap");

  // Given back, a keycode can be lent again; a keysym without a loan gives nothing back.
  EXPECT_EQ(loans.give_back(kF13), 11);
  mapping.set(11, 0);
  EXPECT_EQ(loans.give_back(kF13), std::nullopt);
  EXPECT_EQ(loans.pick(mapping), 11);
  EXPECT_EQ(loans.all().size(), 1u);
}

TEST(KeycodeLoans, AKeycodeLentButNotYetSeenInTheMappingIsNotLentTwice) {
  const KeyboardMapping mapping = small_keymap();  // still shows 11 and 8 empty
  KeycodeLoans loans;
  loans.lend(kF13, 11);
  EXPECT_EQ(loans.pick(mapping), 8);
}

}  // namespace
