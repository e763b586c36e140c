#include "wlroots_injector/us_keymap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void UsKeymap::Free::operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
void UsKeymap::Free::operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
void UsKeymap::Free::operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }

Result<UsKeymap> UsKeymap::compile() {
  UsKeymap keymap;
  keymap.context_.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!keymap.context_) return fail("xkb_context_new failed");
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  keymap.keymap_.reset(
      xkb_keymap_new_from_names(keymap.context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap.keymap_) return fail("the US keymap does not compile (is xkb-data installed?)");
  keymap.state_.reset(xkb_state_new(keymap.keymap_.get()));
  if (!keymap.state_) return fail("xkb_state_new failed");
  return keymap;
}

Result<std::pair<UniqueFd, std::uint32_t>> UsKeymap::keymap_file() const {
  std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  if (!text) return fail("xkb_keymap_get_as_string failed");
  const std::string_view keymap_text(text.get(), std::strlen(text.get()) + 1);  // NUL included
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

ModifierMasks UsKeymap::update(std::uint32_t evdev_key, bool down) {
  // xkb key codes are the Linux codes plus 8, a convention kept from X11.
  xkb_state_update_key(state_.get(), evdev_key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  return masks();
}

void UsKeymap::reset() {
  if (xkb_state* fresh = xkb_state_new(keymap_.get())) state_.reset(fresh);
}

ModifierMasks UsKeymap::masks() const {
  return ModifierMasks{
      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
      xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE),
  };
}
