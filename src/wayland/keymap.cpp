#include "wayland/keymap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

struct ContextFree {
  void operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
};
using Context = std::unique_ptr<xkb_context, ContextFree>;

// X clients (through Xwayland) read keycodes as 8 bits: a key above 255 types nothing there.
constexpr xkb_keycode_t kHighestSpareKeycode = 255;

Result<Keymap> compile_names(xkb_context_flags flags, const xkb_rule_names* names,
                             std::string_view what) {
  const Context context(xkb_context_new(flags));
  if (!context) return fail("xkb_context_new failed");
  xkb_keymap* compiled =
      xkb_keymap_new_from_names(context.get(), names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (compiled == nullptr) {
    return fail(fmt::format("the {} keymap does not compile (is xkb-data installed?)", what));
  }
  std::unique_ptr<char, decltype(&std::free)> serialised(
      xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  xkb_keymap_unref(compiled);
  if (!serialised) return fail("xkb_keymap_get_as_string failed");
  // Compiled once more from its own text, so that every keymap we hold, ours or the seat's, is
  // in the one form that two equal keymaps share.
  return Keymap::from_text(serialised.get());
}

}  // namespace

void Keymap::Free::operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }

Result<Keymap> Keymap::us() {
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  return compile_names(XKB_CONTEXT_NO_ENVIRONMENT_NAMES, &names, "US");
}

Result<Keymap> Keymap::system_default() {
  return compile_names(XKB_CONTEXT_NO_FLAGS, nullptr, "default");
}

Result<Keymap> Keymap::from_text(std::string_view text) {
  if (text.empty()) return fail("the keymap is empty");
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  const Context context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return fail("xkb_context_new failed");
  xkb_keymap* compiled =
      xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (compiled == nullptr) return fail("the keymap does not compile");
  return adopt(compiled, "the keymap");
}

Result<Keymap> Keymap::adopt(xkb_keymap* compiled, std::string_view what) {
  Keymap keymap;
  keymap.keymap_.reset(compiled, Free{});
  std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  if (!text) return fail(fmt::format("xkb_keymap_get_as_string failed for {}", what));
  keymap.text_ = text.get();
  return keymap;
}

Result<std::pair<Keymap, std::size_t>> Keymap::with_spare_keys(
    std::span<const std::uint32_t> keysyms) const {
  struct Spare {
    xkb_keycode_t code;
    std::string name;
    bool named;  // the keycodes section names it already
  };
  std::vector<Spare> spares;
  xkb_keymap* keymap = keymap_.get();
  const xkb_keycode_t highest = std::min(xkb_keymap_max_keycode(keymap), kHighestSpareKeycode);
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
       code <= highest && spares.size() < keysyms.size(); ++code) {
    if (code < 9 || xkb_keymap_num_layouts_for_key(keymap, code) != 0) continue;
    const char* name = xkb_keymap_key_get_name(keymap, code);
    spares.push_back(name != nullptr ? Spare{code, name, true}
                                     : Spare{code, fmt::format("QR{:02x}", code), false});
  }
  if (spares.empty()) return fail("the keymap has no free keycode for a character");

  // The text is xkbcommon's own writing: each section opens with its name and a brace on one
  // line and closes with "};" at the start of a line.
  std::string text = text_;
  const std::size_t symbols = text.find("xkb_symbols");
  const std::size_t symbols_end =
      symbols == std::string::npos ? std::string::npos : text.find("\n};", symbols);
  const std::size_t keycodes = text.find("xkb_keycodes");
  const std::size_t keycodes_body =
      keycodes == std::string::npos ? std::string::npos : text.find('\n', keycodes);
  if (symbols_end == std::string::npos || keycodes_body == std::string::npos ||
      keycodes_body > symbols) {
    return fail("the keymap's text has no keycodes or symbols section");
  }
  std::string keys;
  std::string names;
  for (std::size_t i = 0; i < spares.size(); ++i) {
    char sym_name[64];
    if (xkb_keysym_get_name(keysyms[i], sym_name, sizeof sym_name) <= 0) {
      return fail(fmt::format("keysym 0x{:x} has no name", keysyms[i]));
    }
    keys += fmt::format("\n\tkey <{}> {{ [ {} ] }};", spares[i].name, sym_name);
    if (!spares[i].named) names += fmt::format("\n\t<{}> = {};", spares[i].name, spares[i].code);
  }
  text.insert(symbols_end, keys);  // the later position first: the earlier one stays valid
  text.insert(keycodes_body, names);

  auto bound = from_text(text);
  if (!bound) return fail(std::move(bound).error().context("binding spare keys failed"));
  for (std::size_t i = 0; i < spares.size(); ++i) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(bound->get(), spares[i].code, 0, 0, &syms) != 1 ||
        syms[0] != keysyms[i]) {
      return fail(fmt::format("keycode {} did not take keysym 0x{:x}", spares[i].code, keysyms[i]));
    }
  }
  return std::pair{std::move(*bound), spares.size()};
}

Result<std::pair<UniqueFd, std::uint32_t>> Keymap::keymap_file() const {
  const std::string_view keymap_text(text_.c_str(), text_.size() + 1);  // NUL included
  UniqueFd fd(memfd_create("keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return fail(fmt::format("memfd_create failed: {}", std::strerror(errno)));
  std::size_t written = 0;
  while (written < keymap_text.size()) {
    const ssize_t n = ::write(fd.get(), keymap_text.data() + written, keymap_text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("writing the keymap failed: {}", std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  // The compositor maps the file; sealed, it cannot shrink under the compositor's map.
  (void)fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return std::pair{std::move(fd), static_cast<std::uint32_t>(keymap_text.size())};
}

void KeymapState::Free::operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }

Result<KeymapState> KeymapState::fresh(std::shared_ptr<const Keymap> keymap) {
  KeymapState state;
  state.state_.reset(xkb_state_new(keymap->get()));
  if (!state.state_) return fail("xkb_state_new failed");
  state.keymap_ = std::move(keymap);
  return state;
}

ModifierMasks KeymapState::update(std::uint32_t evdev_key, bool down) {
  // xkb key codes are the Linux codes plus 8, a convention kept from X11.
  xkb_state_update_key(state_.get(), evdev_key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  return masks();
}

ModifierMasks KeymapState::use_layout(std::optional<std::uint32_t> layout) {
  layout_ = layout;
  return masks();
}

void KeymapState::reset() {
  if (xkb_state* fresh = xkb_state_new(keymap_->get())) state_.reset(fresh);
  layout_.reset();
}

// The layout we choose is kept beside the xkb state rather than in it: xkb_state_update_mask
// would wipe what the keys pressed through xkb_state_update_key.
ModifierMasks KeymapState::masks() const {
  const std::uint32_t keyed = xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  return ModifierMasks{
      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
      layout_.value_or(keyed),
  };
}

keyboard_layout::LockedState KeymapState::locked() const {
  const ModifierMasks now = masks();
  return keyboard_layout::LockedState{now.locked, now.group};
}
