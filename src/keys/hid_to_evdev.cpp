#include "keys/hid_to_evdev.h"

#include <linux/input-event-codes.h>

#include <array>

namespace {

using Table = std::array<std::uint16_t, 0xE8>;  // 0: no key

constexpr Table build_table() {
  Table t{};
  constexpr std::uint16_t letters[26] = {
      KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
      KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  for (int i = 0; i < 26; ++i) t[0x04 + i] = letters[i];
  for (int i = 0; i < 9; ++i) t[0x1E + i] = static_cast<std::uint16_t>(KEY_1 + i);  // 1 to 9
  t[0x27] = KEY_0;
  t[0x28] = KEY_ENTER;
  t[0x29] = KEY_ESC;
  t[0x2A] = KEY_BACKSPACE;
  t[0x2B] = KEY_TAB;
  t[0x2C] = KEY_SPACE;
  t[0x2D] = KEY_MINUS;
  t[0x2E] = KEY_EQUAL;
  t[0x2F] = KEY_LEFTBRACE;
  t[0x30] = KEY_RIGHTBRACE;
  t[0x31] = KEY_BACKSLASH;
  t[0x32] = KEY_BACKSLASH;  // Non-US # and ~: the same key position on a US board
  t[0x33] = KEY_SEMICOLON;
  t[0x34] = KEY_APOSTROPHE;
  t[0x35] = KEY_GRAVE;
  t[0x36] = KEY_COMMA;
  t[0x37] = KEY_DOT;
  t[0x38] = KEY_SLASH;
  t[0x39] = KEY_CAPSLOCK;
  for (int i = 0; i < 10; ++i) t[0x3A + i] = static_cast<std::uint16_t>(KEY_F1 + i);
  t[0x44] = KEY_F11;
  t[0x45] = KEY_F12;
  t[0x46] = KEY_SYSRQ;  // Print Screen
  t[0x47] = KEY_SCROLLLOCK;
  t[0x48] = KEY_PAUSE;
  t[0x49] = KEY_INSERT;
  t[0x4A] = KEY_HOME;
  t[0x4B] = KEY_PAGEUP;
  t[0x4C] = KEY_DELETE;
  t[0x4D] = KEY_END;
  t[0x4E] = KEY_PAGEDOWN;
  t[0x4F] = KEY_RIGHT;
  t[0x50] = KEY_LEFT;
  t[0x51] = KEY_DOWN;
  t[0x52] = KEY_UP;
  t[0x53] = KEY_NUMLOCK;
  t[0x54] = KEY_KPSLASH;
  t[0x55] = KEY_KPASTERISK;
  t[0x56] = KEY_KPMINUS;
  t[0x57] = KEY_KPPLUS;
  t[0x58] = KEY_KPENTER;
  constexpr std::uint16_t keypad_digits[9] = {KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4, KEY_KP5,
                                              KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
  for (int i = 0; i < 9; ++i) t[0x59 + i] = keypad_digits[i];
  t[0x62] = KEY_KP0;
  t[0x63] = KEY_KPDOT;
  t[0x64] = KEY_102ND;    // Non-US \ and |
  t[0x65] = KEY_COMPOSE;  // Application (the menu key)
  // 0x66 (Power) stays unmapped: a page has no business switching the host off.
  t[0x67] = KEY_KPEQUAL;
  constexpr std::uint16_t f13_to_f24[12] = {KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18,
                                            KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};
  for (int i = 0; i < 12; ++i) t[0x68 + i] = f13_to_f24[i];
  t[0x74] = KEY_OPEN;  // Execute
  t[0x75] = KEY_HELP;
  t[0x76] = KEY_MENU;
  t[0x77] = KEY_FRONT;  // Select
  t[0x78] = KEY_STOP;
  t[0x79] = KEY_AGAIN;
  t[0x7A] = KEY_UNDO;
  t[0x7B] = KEY_CUT;
  t[0x7C] = KEY_COPY;
  t[0x7D] = KEY_PASTE;
  t[0x7E] = KEY_FIND;
  t[0x7F] = KEY_MUTE;
  t[0x80] = KEY_VOLUMEUP;
  t[0x81] = KEY_VOLUMEDOWN;
  // 0x82 to 0x84, the locking Caps/Num/Scroll keys, have no key of their own.
  t[0x85] = KEY_KPCOMMA;
  t[0x86] = KEY_KPEQUAL;           // Keypad Equal Sign (AS/400)
  t[0x87] = KEY_RO;                // International1 (the JIS key left of right Shift)
  t[0x88] = KEY_KATAKANAHIRAGANA;  // International2
  t[0x89] = KEY_YEN;               // International3
  t[0x8A] = KEY_HENKAN;            // International4
  t[0x8B] = KEY_MUHENKAN;          // International5
  t[0x90] = KEY_HANGEUL;           // LANG1
  t[0x91] = KEY_HANJA;             // LANG2
  t[0x92] = KEY_KATAKANA;          // LANG3
  t[0x93] = KEY_HIRAGANA;          // LANG4
  t[0x94] = KEY_ZENKAKUHANKAKU;    // LANG5
  t[0x9A] = KEY_SYSRQ;             // SysReq/Attention
  t[0x9B] = KEY_CANCEL;
  t[0x9C] = KEY_CLEAR;
  t[0xE0] = KEY_LEFTCTRL;
  t[0xE1] = KEY_LEFTSHIFT;
  t[0xE2] = KEY_LEFTALT;
  t[0xE3] = KEY_LEFTMETA;
  t[0xE4] = KEY_RIGHTCTRL;
  t[0xE5] = KEY_RIGHTSHIFT;
  t[0xE6] = KEY_RIGHTALT;
  t[0xE7] = KEY_RIGHTMETA;
  return t;
}

constexpr Table kTable = build_table();

}  // namespace

std::optional<std::uint32_t> hid_usage_to_key_position(std::uint32_t hid_usage) noexcept {
  if (hid_usage >= kTable.size() || kTable[hid_usage] == 0) return std::nullopt;
  return kTable[hid_usage];
}

std::optional<std::uint32_t> hid_usage_to_evdev(std::uint32_t hid_usage) noexcept {
  // The right-hand modifiers send the left-hand keys, as the X11 backend's default does; the
  // JIS Ro key, which has no key in that mode on X11, has none here either.
  if (hid_usage >= 0xE4 && hid_usage <= 0xE7) hid_usage -= 4;
  if (hid_usage == 0x87) return std::nullopt;
  return hid_usage_to_key_position(hid_usage);
}

bool is_keypad_usage(std::uint32_t hid_usage) noexcept {
  return (hid_usage >= 0x53 && hid_usage <= 0x63) || hid_usage == 0x67 || hid_usage == 0x85 ||
         hid_usage == 0x86;
}
