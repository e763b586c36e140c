#pragma once
// The input layer over libxdo, for the three files that make it up: opening it, reading what the
// server sent and settling each call against the connection watch (xdo_input.cpp); the pointer
// and the display size (xdo_pointer.cpp); keys, keycode loans and typed text (xdo_keys.cpp).
// Only open_xdo_input (xdo_input.h) is for the rest of the backend.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/x11/text_keys.h"
#include "backends/x11/x11_error_handlers.h"
#include "backends/x11/xdo_input.h"
#include "keys/keycode_loans.h"
#include "support/error.h"

struct xdo;  // libxdo's handle; <xdo.h> stays in the .cpp files (see any of the three)

namespace x11 {

struct XdoFree {
  void operator()(xdo* handle) const noexcept;  // xdo_input.cpp, next to xdo_free
};
using XdoHandle = std::unique_ptr<xdo, XdoFree>;

class XdoInput final : public InputLayer {
 public:
  XdoInput(XdoHandle xdo, std::shared_ptr<ConnectionWatch> watch);
  XdoInput(const XdoInput&) = delete;
  XdoInput& operator=(const XdoInput&) = delete;
  ~XdoInput() override;

  Result<DisplaySize> main_display_size() override;
  Result<void> move_to(int x, int y) override;
  Result<void> button(int button, bool down) override;
  Result<void> click(int button) override;
  Result<void> key(KeyTarget target, bool down) override;
  Result<void> key_code(int keycode, bool down) override;
  Result<std::optional<std::chrono::milliseconds>> type_character(char32_t c) override;
  Result<std::chrono::milliseconds> unbind_text_keys(bool now) override;

 private:
  struct Keycode {
    int code;
    bool lent;   // borrowed for this keysym
    bool fresh;  // borrowed by this very call
  };
  struct PressedKey {
    std::uint32_t keysym;
    int keycode;
  };

  static std::string failed_text(std::string_view what);
  static Error lost(std::string_view what);

  // xdo_input.cpp: what the server sent, and each call's outcome.
  void take_events();
  Result<void> settle(std::string_view what, int rc, unsigned long first, bool sync);
  std::string describe(const ProtocolError& error) const;

  // xdo_pointer.cpp
  void follow_screen_changes();

  // xdo_keys.cpp
  Result<void> send_text_key(int keycode, bool down, std::uint32_t layout);
  Result<int> send_key(std::uint32_t keysym, bool down, std::optional<int> on,
                       useconds_t delay = 0);
  Result<void> send_code(int keycode, bool down, useconds_t delay = 0);
  int fake_key(int keycode, bool down, useconds_t delay);
  int count_layouts();
  Result<Keycode> keycode_for(std::uint32_t keysym);
  void give_back(std::uint32_t keysym);
  void read_mapping();

  XdoHandle xdo_;
  std::shared_ptr<ConnectionWatch> watch_;
  // The last size asked, while no screen change has been announced since; never set where
  // changes are not announced.
  std::optional<DisplaySize> size_;
  bool screen_changes_followed_ = false;
  int randr_event_base_ = -1;
  // The last call on the connection was an XFlush (a move): see take_events.
  bool flushed_last_ = false;
  std::vector<PressedKey> pressed_;  // in the order pressed; a keysym twice when pressed twice
  std::vector<int> pressed_codes_;   // the same for keys pressed by keycode
  KeyboardMapping mapping_;
  bool mapping_stale_ = false;
  int xkb_event_base_ = -1;
  // How many layouts the keymap has, asked again after the server announced a change.
  std::optional<int> layouts_;
  KeycodeLoans loans_;
  std::unique_ptr<TextKeys> text_;  // made with the first character typed
};

}  // namespace x11
