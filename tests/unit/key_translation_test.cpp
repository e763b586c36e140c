#include "keys/key_translation.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Row {
  std::uint32_t usage;
  KeyTarget target;
};

constexpr KeyTarget chr(char c) { return KeyTarget::character(char32_t(c)); }
constexpr KeyTarget sym(std::uint32_t keysym) { return KeyTarget::keysym(keysym); }

TEST(KeyTranslation, MapsEveryRowToItsKey) {
  const Row rows[] = {
      {0x04, chr('a')},
      {0x1D, chr('z')},
      {0x1E, chr('1')},
      {0x26, chr('9')},
      {0x27, chr('0')},
      {0x28, sym(0xFF0D)},  // Return
      {0x29, sym(0xFF1B)},  // Escape
      {0x2A, sym(0xFF08)},  // BackSpace
      {0x2B, sym(0xFF09)},  // Tab
      {0x2C, sym(0x0020)},  // space, as a keysym
      {0x2D, chr('-')},
      {0x2E, chr('=')},
      {0x2F, chr('[')},
      {0x30, chr(']')},
      {0x31, chr('\\')},
      {0x33, chr(';')},
      {0x34, chr('\'')},
      {0x35, chr('`')},
      {0x36, chr(',')},
      {0x37, chr('.')},
      {0x38, chr('/')},
      {0x39, sym(0xFFE5)},  // Caps_Lock
      {0x3A, sym(0xFFBE)},  // F1
      {0x45, sym(0xFFC9)},  // F12
      {0x49, sym(0xFF63)},  // Insert
      {0x4A, sym(0xFF50)},  // Home
      {0x4B, sym(0xFF55)},  // Prior
      {0x4C, sym(0xFFFF)},  // Delete
      {0x4D, sym(0xFF57)},  // End
      {0x4E, sym(0xFF56)},  // Next
      {0x4F, sym(0xFF53)},
      {0x50, sym(0xFF51)},
      {0x51, sym(0xFF54)},
      {0x52, sym(0xFF52)},
      {0xE0, sym(0xFFE3)},
      {0xE4, sym(0xFFE3)},  // both Control keys: Control_L
      {0xE1, sym(0xFFE1)},
      {0xE5, sym(0xFFE1)},  // Shift_L
      {0xE2, sym(0xFFE9)},
      {0xE6, sym(0xFFE9)},  // Alt_L
      {0xE3, sym(0xFFEB)},
      {0xE7, sym(0xFFEB)},  // Super_L
      // Rows added for the rest of the page.
      {0x32, chr('#')},     // Non-US # and ~
      {0x64, chr('\\')},    // Non-US \ and |
      {0x46, sym(0xFF61)},  // Print
      {0x47, sym(0xFF14)},  // Scroll_Lock
      {0x48, sym(0xFF13)},  // Pause
      {0x53, sym(0xFF7F)},  // Num_Lock
      {0x54, sym(0xFFAF)},
      {0x55, sym(0xFFAA)},
      {0x56, sym(0xFFAD)},
      {0x57, sym(0xFFAB)},
      {0x58, sym(0xFF8D)},      // KP_Enter
      {0x59, sym(0xFFB1)},      // KP_1, not the letter Y (0x59)
      {0x61, sym(0xFFB9)},      // KP_9
      {0x62, sym(0xFFB0)},      // KP_0
      {0x63, sym(0xFFAE)},      // KP_Decimal
      {0x65, sym(0xFF67)},      // Application: Menu
      {0x67, sym(0xFFBD)},      // KP_Equal
      {0x68, sym(0xFFCA)},      // F13
      {0x73, sym(0xFFD5)},      // F24
      {0x7A, sym(0xFF65)},      // Undo
      {0x7C, sym(0x1008FF57)},  // XF86Copy
      {0x7F, sym(0x1008FF12)},  // XF86AudioMute
      {0x81, sym(0x1008FF11)},  // XF86AudioLowerVolume
      {0x90, sym(0xFF31)},      // Hangul
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << row.usage);
    const auto target = hid_usage_to_key(row.usage);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, row.target);
  }
}

TEST(KeyTranslation, UsagesWithoutAKeyHaveNoTarget) {
  // 0x66 is Power; 0x70004 is usage 4 carrying page 7 in its upper bits.
  const std::uint32_t usages[] = {0x00, 0x01, 0x03, 0x66, 0x82,  0x84,    0x87,      0xA5,
                                  0xB0, 0xDF, 0xE8, 0xFF, 0x100, 0x70004, 0xFFFFFFFF};
  for (const std::uint32_t usage : usages) {
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << usage);
    EXPECT_FALSE(hid_usage_to_key(usage).has_value());
  }
}

TEST(KeyTranslation, CharactersAreUnshiftedAsciiAndTheirKeysymIsTheCodePoint) {
  for (std::uint32_t usage = 0; usage < 0x100; ++usage) {
    const auto target = hid_usage_to_key(usage);
    if (!target || target->kind != KeyTarget::Kind::Character) continue;
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << usage);
    EXPECT_GE(target->value, 0x21u);
    EXPECT_LE(target->value, 0x7Eu);
    EXPECT_FALSE(target->value >= 'A' && target->value <= 'Z');
    EXPECT_EQ(target->keysym_value(), target->value);
  }
}

}  // namespace
