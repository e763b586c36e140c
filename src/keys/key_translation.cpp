#include "keys/key_translation.h"

#include <array>

namespace {

// Keysym values from the X11 keysym definitions (keysymdef.h, XF86keysym.h).
namespace xk {
constexpr std::uint32_t BackSpace = 0xFF08, Tab = 0xFF09, Clear = 0xFF0B, Return = 0xFF0D;
constexpr std::uint32_t Pause = 0xFF13, Scroll_Lock = 0xFF14, Sys_Req = 0xFF15, Escape = 0xFF1B;
constexpr std::uint32_t Muhenkan = 0xFF22, Henkan = 0xFF23, Hiragana = 0xFF25, Katakana = 0xFF26;
constexpr std::uint32_t Hiragana_Katakana = 0xFF27, Zenkaku_Hankaku = 0xFF2A;
constexpr std::uint32_t Hangul = 0xFF31, Hangul_Hanja = 0xFF34;
constexpr std::uint32_t Home = 0xFF50, Left = 0xFF51, Up = 0xFF52, Right = 0xFF53, Down = 0xFF54;
constexpr std::uint32_t Prior = 0xFF55, Next = 0xFF56, End = 0xFF57;
constexpr std::uint32_t Select = 0xFF60, Print = 0xFF61, Execute = 0xFF62, Insert = 0xFF63;
constexpr std::uint32_t Undo = 0xFF65, Redo = 0xFF66, Menu = 0xFF67, Find = 0xFF68;
constexpr std::uint32_t Cancel = 0xFF69, Help = 0xFF6A, Num_Lock = 0xFF7F;
constexpr std::uint32_t KP_Enter = 0xFF8D, KP_Multiply = 0xFFAA, KP_Add = 0xFFAB;
constexpr std::uint32_t KP_Separator = 0xFFAC, KP_Subtract = 0xFFAD, KP_Decimal = 0xFFAE;
constexpr std::uint32_t KP_Divide = 0xFFAF, KP_0 = 0xFFB0, KP_1 = 0xFFB1, KP_Equal = 0xFFBD;
constexpr std::uint32_t F1 = 0xFFBE, F13 = 0xFFCA;
constexpr std::uint32_t Shift_L = 0xFFE1, Control_L = 0xFFE3, Caps_Lock = 0xFFE5;
constexpr std::uint32_t Alt_L = 0xFFE9, Super_L = 0xFFEB, Delete = 0xFFFF;
constexpr std::uint32_t space = 0x20, yen = 0xA5;
constexpr std::uint32_t XF86AudioLowerVolume = 0x1008FF11, XF86AudioMute = 0x1008FF12;
constexpr std::uint32_t XF86AudioRaiseVolume = 0x1008FF13, XF86Copy = 0x1008FF57;
constexpr std::uint32_t XF86Cut = 0x1008FF58, XF86Paste = 0x1008FF6D;
}  // namespace xk

using Table = std::array<std::optional<KeyTarget>, 0xE8>;

constexpr Table build_table() {
  Table t{};
  auto chr = [&](std::uint32_t usage, char c) { t[usage] = KeyTarget::character(char32_t(c)); };
  auto sym = [&](std::uint32_t usage, std::uint32_t keysym) {
    t[usage] = KeyTarget::keysym(keysym);
  };

  for (std::uint32_t u = 0x04; u <= 0x1D; ++u) chr(u, char(u + 0x5D));  // a to z
  for (std::uint32_t u = 0x1E; u <= 0x26; ++u) chr(u, char(u + 0x13));  // 1 to 9
  chr(0x27, '0');
  sym(0x28, xk::Return);
  sym(0x29, xk::Escape);
  sym(0x2A, xk::BackSpace);
  sym(0x2B, xk::Tab);
  sym(0x2C, xk::space);
  chr(0x2D, '-');
  chr(0x2E, '=');
  chr(0x2F, '[');
  chr(0x30, ']');
  chr(0x31, '\\');
  // The two ISO keys are named by the character the usage tables give them unshifted, as every
  // other printable key is; the host's layout has no say (characters, not key positions).
  chr(0x32, '#');  // Non-US # and ~
  chr(0x33, ';');
  chr(0x34, '\'');
  chr(0x35, '`');
  chr(0x36, ',');
  chr(0x37, '.');
  chr(0x38, '/');
  sym(0x39, xk::Caps_Lock);
  for (std::uint32_t i = 0; i < 12; ++i) sym(0x3A + i, xk::F1 + i);
  sym(0x46, xk::Print);
  sym(0x47, xk::Scroll_Lock);
  sym(0x48, xk::Pause);
  sym(0x49, xk::Insert);
  sym(0x4A, xk::Home);
  sym(0x4B, xk::Prior);
  sym(0x4C, xk::Delete);
  sym(0x4D, xk::End);
  sym(0x4E, xk::Next);
  sym(0x4F, xk::Right);
  sym(0x50, xk::Left);
  sym(0x51, xk::Down);
  sym(0x52, xk::Up);
  sym(0x53, xk::Num_Lock);
  sym(0x54, xk::KP_Divide);
  sym(0x55, xk::KP_Multiply);
  sym(0x56, xk::KP_Subtract);
  sym(0x57, xk::KP_Add);
  sym(0x58, xk::KP_Enter);
  for (std::uint32_t i = 0; i < 9; ++i) sym(0x59 + i, xk::KP_1 + i);  // keypad 1 to 9
  sym(0x62, xk::KP_0);
  sym(0x63, xk::KP_Decimal);
  chr(0x64, '\\');      // Non-US \ and |
  sym(0x65, xk::Menu);  // Application
  // 0x66 (Power) stays unmapped: a page has no business switching the host off.
  sym(0x67, xk::KP_Equal);
  for (std::uint32_t i = 0; i < 12; ++i) sym(0x68 + i, xk::F13 + i);  // F13 to F24
  sym(0x74, xk::Execute);
  sym(0x75, xk::Help);
  sym(0x76, xk::Menu);
  sym(0x77, xk::Select);
  sym(0x78, xk::Cancel);  // Stop
  sym(0x79, xk::Redo);    // Again
  sym(0x7A, xk::Undo);
  sym(0x7B, xk::XF86Cut);
  sym(0x7C, xk::XF86Copy);
  sym(0x7D, xk::XF86Paste);
  sym(0x7E, xk::Find);
  sym(0x7F, xk::XF86AudioMute);
  sym(0x80, xk::XF86AudioRaiseVolume);
  sym(0x81, xk::XF86AudioLowerVolume);
  // 0x82 to 0x84, the locking Caps/Num/Scroll keys, have no keysym of their own.
  sym(0x85, xk::KP_Separator);       // Keypad Comma
  sym(0x86, xk::KP_Equal);           // Keypad Equal Sign (AS/400)
  sym(0x88, xk::Hiragana_Katakana);  // International2
  sym(0x89, xk::yen);                // International3
  sym(0x8A, xk::Henkan);             // International4
  sym(0x8B, xk::Muhenkan);           // International5
  sym(0x90, xk::Hangul);             // LANG1
  sym(0x91, xk::Hangul_Hanja);       // LANG2
  sym(0x92, xk::Katakana);           // LANG3
  sym(0x93, xk::Hiragana);           // LANG4
  sym(0x94, xk::Zenkaku_Hankaku);    // LANG5
  sym(0x9A, xk::Sys_Req);
  sym(0x9B, xk::Cancel);
  sym(0x9C, xk::Clear);
  // Right-hand modifiers deliberately send the left-hand keysyms.
  sym(0xE0, xk::Control_L);
  sym(0xE1, xk::Shift_L);
  sym(0xE2, xk::Alt_L);
  sym(0xE3, xk::Super_L);
  sym(0xE4, xk::Control_L);
  sym(0xE5, xk::Shift_L);
  sym(0xE6, xk::Alt_L);
  sym(0xE7, xk::Super_L);
  return t;
}

constexpr Table kTable = build_table();

}  // namespace

std::optional<KeyTarget> hid_usage_to_key(std::uint32_t hid_usage) noexcept {
  if (hid_usage >= kTable.size()) return std::nullopt;
  return kTable[hid_usage];
}
