#include "backends/x11/xdo_input.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backends/x11/text_keys.h"
#include "backends/x11/x11_connection_failure.h"
#include "backends/x11/x11_error_handlers.h"
#include "backends/x11/x_connect_lock.h"
#include "keys/keycode_loans.h"
#include "support/logging.h"

// Last, and alone in this file: <xdo.h> has no C++ guard and its Xlib macros (None, Bool,
// Status, True, False) break other headers.
extern "C" {
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <xdo.h>
}

namespace {

constexpr auto kKeyDelayMicros =
    static_cast<useconds_t>(std::chrono::microseconds(kKeyDelay).count());
// The pause after each key event of typed text (bench/text_bench, de layout, Xvfb, xterm): with
// none, 730 characters/s came out exact, but a client that falls behind by more than the 200 ms a
// spare keycode keeps its binding would read a later binding; 1 ms gives 245-335/s, exact, against
// `xdotool type` at its default delay at 85-90/s on the same display.
constexpr useconds_t kTextKeyDelayMicros = 1000;

std::string failed_text(std::string_view what) {
  return fmt::format("simulating input failed: ({})", what);
}

struct XdoFree {
  void operator()(xdo_t* xdo) const noexcept { xdo_free(xdo); }
};
using XdoHandle = std::unique_ptr<xdo_t, XdoFree>;

class XdoInput final : public InputLayer {
 public:
  XdoInput(XdoHandle xdo, std::shared_ptr<x11::ConnectionWatch> watch)
      : xdo_(std::move(xdo)), watch_(std::move(watch)) {
    // A layout change (setxkbmap, a per-window layout) reaches an XKB-aware client such as this
    // one as XKB events only, not as a core MappingNotify.
    int opcode = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(xdo_->xdpy, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
      constexpr unsigned long kChanges =
          XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbControlsNotifyMask;
      XkbSelectEvents(xdo_->xdpy, XkbUseCoreKbd, kChanges, kChanges);
    } else {
      xkb_event_base_ = -1;
    }
    follow_screen_changes();
  }

  XdoInput(const XdoInput&) = delete;
  XdoInput& operator=(const XdoInput&) = delete;

  ~XdoInput() override {
    // Closing is the one sequence of key events the layer spaces itself.
    for (const PressedKey& held : pressed_) {
      if (auto released = send_key(held.keysym, false, held.keycode, kKeyDelayMicros); !released) {
        logging::emit(logging::Level::Warn, targets::xdo_input, "could not release a held key",
                      {{"keysym", std::uint64_t{held.keysym}},
                       {"error", logging::Display{released.error().message}}});
      }
    }
    for (const int keycode : pressed_codes_) {
      if (auto released = send_code(keycode, false, kKeyDelayMicros); !released) {
        logging::emit(logging::Level::Warn, targets::xdo_input, "could not release a held key",
                      {{"keycode", std::int64_t{keycode}},
                       {"error", logging::Display{released.error().message}}});
      }
    }
    if (text_ && !watch_->lost()) text_->unbind(true, mapping_);
    // Loans outlive their release by the key delay only; none is left unless a release failed.
    while (!loans_.all().empty()) give_back(loans_.all().front().first);
    if (!watch_->lost()) XSync(xdo_->xdpy, False);
    x11::unwatch_connection(xdo_->xdpy);
    xdo_.reset();  // closes the display; the exit handler may still use watch_ until here
  }

  // The query is libxdo's own (Xinerama's first screen, else the root window), so that a point
  // lands on the pixel it always did; only how often it is asked changed. It costs two round
  // trips, so its answer is kept until the server announces a change that could alter it.
  Result<DisplaySize> main_display_size() override {
    constexpr std::string_view what = "unable to get the main display";
    if (watch_->lost()) return fail(lost(what));
    take_events();  // may find the connection closed
    if (watch_->lost()) return fail(lost(what));
    if (size_) return *size_;
    flushed_last_ = false;
    const unsigned long first = NextRequest(xdo_->xdpy);
    unsigned width = 0;
    unsigned height = 0;
    const int rc = xdo_get_viewport_dimensions(xdo_.get(), &width, &height, 0);
    // No sync needed: the size query waits for its replies, so its errors are in already.
    if (auto settled = settle(what, rc, first, false); !settled) return fail(settled.error());
    // A change announced while the query ran is in the queue and drops this answer next time.
    if (screen_changes_followed_) size_ = DisplaySize{width, height};
    return DisplaySize{width, height};
  }

  Result<void> move_to(int x, int y) override {
    constexpr std::string_view what = "unable to move the mouse";
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = xdo_move_mouse(xdo_.get(), x, y, 0);
    flushed_last_ = true;  // libxdo flushes the move
    // Moves are the hot path: no round trip of our own. An error of this request surfaces when
    // a later call reads from the server and is logged there as a late error.
    return settle(what, rc, first, false);
  }

  Result<void> button(int button, bool down) override {
    constexpr std::string_view what = "unable to enter mouse button";
    if (watch_->lost()) return fail(lost(what));
    flushed_last_ = false;
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = down ? xdo_mouse_down(xdo_.get(), CURRENTWINDOW, button)
                        : xdo_mouse_up(xdo_.get(), CURRENTWINDOW, button);
    return settle(what, rc, first, true);
  }

  Result<void> click(int button) override {
    constexpr std::string_view what = "unable to enter mouse button";
    if (watch_->lost()) return fail(lost(what));
    flushed_last_ = false;
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = xdo_click_window(xdo_.get(), CURRENTWINDOW, button);
    return settle(what, rc, first, true);
  }

  // A release goes to the keycode its press went to, not to the keysym's keycode now: the layout
  // may have changed while the key was held, and the old keycode would then stay down.
  Result<void> key(KeyTarget target, bool down) override {
    flushed_last_ = false;
    const std::uint32_t keysym = target.keysym_value();
    if (down) {
      auto sent = send_key(keysym, true, std::nullopt);
      if (!sent) return fail(std::move(sent).error());
      pressed_.push_back(PressedKey{keysym, *sent});
      return {};
    }
    std::vector<int> keycodes;
    for (const PressedKey& held : pressed_) {
      if (held.keysym == keysym &&
          std::find(keycodes.begin(), keycodes.end(), held.keycode) == keycodes.end()) {
        keycodes.push_back(held.keycode);
      }
    }
    if (keycodes.empty()) {
      auto sent = send_key(keysym, false, std::nullopt);
      if (!sent) return fail(std::move(sent).error());
      return {};
    }
    for (const int keycode : keycodes) {
      // The second release is a key event of its own: it keeps the delay after the first.
      if (keycode != keycodes.front()) std::this_thread::sleep_for(kKeyDelay);
      auto sent = send_key(keysym, false, keycode);
      if (!sent) return fail(std::move(sent).error());
      std::erase_if(pressed_, [&](const PressedKey& held) {
        return held.keysym == keysym && held.keycode == keycode;
      });
    }
    return {};
  }

  // A key position is the same key in every layout, so a release needs no record of where its
  // press went: the keycode is the record.
  Result<void> key_code(int keycode, bool down) override {
    flushed_last_ = false;
    if (auto sent = send_code(keycode, down); !sent) return sent;
    if (down) {
      pressed_codes_.push_back(keycode);
    } else {
      std::erase(pressed_codes_, keycode);
    }
    return {};
  }

  Result<std::optional<std::chrono::milliseconds>> type_character(char32_t c) override {
    constexpr std::string_view what = "unable to type a character";
    if (watch_->lost()) return fail(lost(what));
    flushed_last_ = false;
    const unsigned long first = NextRequest(xdo_->xdpy);
    if (!text_) text_ = std::make_unique<TextKeys>(xdo_->xdpy);
    take_events();
    if (!mapping_.loaded() || mapping_stale_) read_mapping();
    auto typed =
        text_->type(c, mapping_, loans_, [&](int keycode, bool down, std::uint32_t layout) {
          return send_text_key(keycode, down, layout);
        });
    if (auto settled = settle(what, XDO_SUCCESS, first, true); !settled) {
      return fail(std::move(settled).error());
    }
    if (!typed) return fail(std::move(typed).error().context(failed_text(what)));
    return typed;
  }

  Result<std::chrono::milliseconds> unbind_text_keys(bool now) override {
    if (!text_ || watch_->lost()) return std::chrono::milliseconds{0};
    flushed_last_ = false;
    take_events();
    return text_->unbind(now, mapping_);
  }

 private:
  // libxdo locks `layout` around the event and locks the group it found back after it, so a
  // character of another layout is typed without the layout changing for anything else.
  Result<void> send_text_key(int keycode, bool down, std::uint32_t layout) {
    charcodemap_t key{};
    key.code = static_cast<KeyCode>(keycode);
    key.group = static_cast<int>(layout);
    int modifiers = 0;
    const int rc = xdo_send_keysequence_window_list_do(
        xdo_.get(), CURRENTWINDOW, &key, 1, down ? 1 : 0, &modifiers, kTextKeyDelayMicros);
    if (rc != XDO_SUCCESS) return fail("xdo_send_keysequence_window_list_do failed");
    return {};
  }

  static Error lost(std::string_view what) {
    return Error{"the X display connection was lost"}.context(failed_text(what));
  }

  // Each key goes out on a keycode of its own: the keycode that gives the keysym without any
  // modifier or lock, or else an empty keycode lent to the keysym from its press to its release.
  // Nothing but the key itself goes down, so a keypad digit leaves Num Lock as it was, and two
  // keys outside the keymap can be held at once.
  // `on` is the keycode a release must go to; without it the keysym's keycode in the current
  // layout is used. `delay` is slept after the event. Returns the keycode the event went to.
  Result<int> send_key(std::uint32_t keysym, bool down, std::optional<int> on,
                       useconds_t delay = 0) {
    constexpr std::string_view what = "unable to enter key";
    // Only keysyms with a name in Xlib's own table: anything else is not a key.
    if (XKeysymToString(keysym) == nullptr) {
      return fail("you tried to simulate invalid input: (the keysym does not have a name)");
    }
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    take_events();
    auto keycode =
        on ? Result<Keycode>(Keycode{*on, loans_.find(keysym) == on, false}) : keycode_for(keysym);
    if (!keycode) {
      if (auto settled = settle(what, XDO_SUCCESS, first, false); !settled) {
        return fail(std::move(settled).error());
      }
      return fail(std::move(keycode).error().context(failed_text(what)));
    }
    const int rc = fake_key(keycode->code, down, delay);
    auto settled = settle(what, rc, first, true);
    if (!settled) {
      // A press that did not happen holds no loan; a release keeps it until one gets through.
      if (down && keycode->fresh) give_back(keysym);
      return fail(std::move(settled).error());
    }
    // A loan outlives its release by the key delay, so that a client reading the release looks
    // up the keysym the press had.
    if (!down && keycode->lent) {
      if (delay == 0) std::this_thread::sleep_for(kKeyDelay);
      give_back(keysym);
    }
    return keycode->code;
  }

  Result<void> send_code(int keycode, bool down, useconds_t delay = 0) {
    constexpr std::string_view what = "unable to enter key";
    if (keycode < xdo_->keycode_low || keycode > xdo_->keycode_high) {
      return fail("you tried to simulate invalid input: (the keycode is outside the keyboard)");
    }
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    take_events();
    const int rc = fake_key(keycode, down, delay);
    return settle(what, rc, first, true);
  }

  // One key event at a keycode, with no modifier of its own, `delay` slept after it. libxdo's
  // keycode-level call asks the server for the whole key mapping and for the keyboard's state
  // and locks the first layout around the event: three round trips before the key reaches the
  // server. Where the keymap has one layout, locking it changes nothing, so the event goes to
  // XTest directly; with several, libxdo's call keeps the key in the first layout as it always
  // did.
  int fake_key(int keycode, bool down, useconds_t delay) {
    if (!layouts_) layouts_ = count_layouts();
    if (*layouts_ != 1) {
      charcodemap_t key{};
      key.code = static_cast<KeyCode>(keycode);
      int modifiers = 0;
      return xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1, down ? 1 : 0,
                                                 &modifiers, delay);
    }
    const Status sent = XTestFakeKeyEvent(xdo_->xdpy, static_cast<unsigned>(keycode),
                                          down ? True : False, CurrentTime);
    XFlush(xdo_->xdpy);
    if (delay > 0) usleep(delay);
    return sent != 0 ? XDO_SUCCESS : XDO_ERROR;
  }

  // The layouts (XKB groups) of the keymap, or 0 where the server cannot say.
  int count_layouts() {
    if (xkb_event_base_ < 0) return 0;
    XkbDescPtr keyboard = XkbAllocKeyboard();
    if (keyboard == nullptr) return 0;
    int layouts = 0;
    if (XkbGetControls(xdo_->xdpy, XkbGroupsWrapMask, keyboard) == Success &&
        keyboard->ctrls != nullptr) {
      layouts = keyboard->ctrls->num_groups;
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return layouts;
  }

  // Screens, monitors and the root window's size change with RandR requests (or a monitor set
  // by hand), and the server announces each: a screen change, a CRTC or output change, or a
  // ConfigureNotify of the root window (all that a monitor set or deleted sends). Without RandR
  // 1.2 the size is asked every time.
  void follow_screen_changes() {
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(xdo_->xdpy, &randr_event_base_, &error_base) ||
        !XRRQueryVersion(xdo_->xdpy, &major, &minor) || major < 1 || (major == 1 && minor < 2)) {
      randr_event_base_ = -1;
      return;
    }
    const Window root = DefaultRootWindow(xdo_->xdpy);
    XRRSelectInput(xdo_->xdpy, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(xdo_->xdpy, root, StructureNotifyMask);
    screen_changes_followed_ = true;
  }

  // Reads what the server has sent without waiting (one read that finds nothing, most times). A
  // keyboard mapping or layout change makes the next lookup read the mapping again; a screen
  // change drops the size kept. Every other event is dropped here rather than left to pile up.
  void take_events() {
    if (watch_->lost()) return;
    // XFlush ends by reading and queueing everything that had arrived; after one, whether
    // anything came since the socket tells in one call, where Xlib's own look takes two. After
    // other calls Xlib may hold events it read while it waited for a reply.
    // (A closed connection reads as something to read: the drain then finds it closed.)
    if (flushed_last_ && XEventsQueued(xdo_->xdpy, QueuedAlready) == 0) {
      pollfd socket{ConnectionNumber(xdo_->xdpy), POLLIN, 0};
      if (::poll(&socket, 1, 0) == 0) return;
    }
    while (XEventsQueued(xdo_->xdpy, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(xdo_->xdpy, &event);
      if (text_) text_->note_event(&event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        mapping_stale_ = true;
      } else if (xkb_event_base_ >= 0 && event.type == xkb_event_base_) {
        const int kind = reinterpret_cast<const XkbAnyEvent*>(&event)->xkb_type;
        if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) mapping_stale_ = true;
        // A keymap's number of layouts is one of its controls.
        layouts_.reset();
      } else if (event.type == ConfigureNotify ||
                 (randr_event_base_ >= 0 &&
                  (event.type == randr_event_base_ + RRScreenChangeNotify ||
                   event.type == randr_event_base_ + RRNotify))) {
        XRRUpdateConfiguration(&event);
        size_.reset();
      }
    }
  }

  struct Keycode {
    int code;
    bool lent;   // borrowed for this keysym
    bool fresh;  // borrowed by this very call
  };

  Result<Keycode> keycode_for(std::uint32_t keysym) {
    if (const auto lent = loans_.find(keysym)) return Keycode{*lent, true, false};
    if (!mapping_.loaded() || mapping_stale_) read_mapping();
    if (const auto plain = mapping_.plain_keycode(keysym)) return Keycode{*plain, false, false};
    // The mapping is read again before lending: another client may have bound the keysym or
    // taken a keycode that was empty.
    read_mapping();
    if (const auto plain = mapping_.plain_keycode(keysym)) return Keycode{*plain, false, false};
    auto spare = loans_.pick(mapping_);
    if (!spare) return fail(std::move(spare).error());
    KeySym bound[] = {keysym};
    XChangeKeyboardMapping(xdo_->xdpy, *spare, 1, bound, 1);
    mapping_.set(*spare, keysym);
    loans_.lend(keysym, *spare);
    return Keycode{*spare, true, true};
  }

  void give_back(std::uint32_t keysym) {
    const auto keycode = loans_.give_back(keysym);
    if (!keycode) return;
    mapping_.set(*keycode, 0);
    if (watch_->lost()) return;
    KeySym nothing[] = {NoSymbol};
    XChangeKeyboardMapping(xdo_->xdpy, *keycode, 1, nothing, 1);
    XFlush(xdo_->xdpy);
  }

  void read_mapping() {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(xdo_->xdpy, &min_keycode, &max_keycode);
    int per_keycode = 0;
    KeySym* keysyms = XGetKeyboardMapping(xdo_->xdpy, static_cast<KeyCode>(min_keycode),
                                          max_keycode - min_keycode + 1, &per_keycode);
    if (keysyms == nullptr) return;
    mapping_stale_ = false;
    KeyboardMapping mapping{min_keycode, max_keycode, per_keycode, {}};
    const auto count = static_cast<std::size_t>(max_keycode - min_keycode + 1) * per_keycode;
    mapping.keysyms.assign(keysyms, keysyms + count);
    XFree(keysyms);
    mapping_ = std::move(mapping);
  }

  // libxdo reports success for calls the server refused or never saw, so a call's outcome is
  // read from the connection watch: a lost display, or a protocol error on one of the
  // requests this call made (serials from `first` on). `sync` waits for the server to have
  // handled them, which costs one round trip.
  Result<void> settle(std::string_view what, int rc, unsigned long first, bool sync) {
    if (sync && !watch_->lost()) XSync(xdo_->xdpy, False);
    if (watch_->lost()) return fail(lost(what));
    std::optional<x11::ProtocolError> ours;
    for (const auto& error : watch_->take_errors()) {
      if (error.serial >= first) {
        if (!ours) ours = error;
      } else {
        logging::emit(logging::Level::Warn, targets::xdo_input,
                      "X protocol error on an earlier request",
                      {{"error", logging::Display{describe(error)}}});
      }
    }
    if (ours) return fail(Error{describe(*ours)}.context(failed_text(what)));
    if (rc != XDO_SUCCESS) return fail(failed_text(what));
    return {};
  }

  std::string describe(const x11::ProtocolError& error) const {
    char text[128] = {};
    XGetErrorText(xdo_->xdpy, error.error_code, text, sizeof text);
    return fmt::format("X protocol error: {} (request {}.{})", text, error.request_code,
                       error.minor_code);
  }

  XdoHandle xdo_;
  std::shared_ptr<x11::ConnectionWatch> watch_;
  // The last size asked, while no screen change has been announced since; never set where
  // changes are not announced.
  std::optional<DisplaySize> size_;
  bool screen_changes_followed_ = false;
  int randr_event_base_ = -1;
  // The last call on the connection was an XFlush (a move): see take_events.
  bool flushed_last_ = false;
  struct PressedKey {
    std::uint32_t keysym;
    int keycode;
  };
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

}  // namespace

Result<std::unique_ptr<InputLayer>> open_xdo_input() {
  install_x_error_handlers();
  // The display is opened here rather than by xdo_new, which prints its own failure line.
  Display* display = nullptr;
  {
    std::lock_guard set_up(x_connect::lock());
    display = XOpenDisplay(nullptr);
  }
  XdoHandle xdo{display != nullptr ? xdo_new_with_opened_display(display, nullptr, True) : nullptr};
  if (!xdo) {
    if (display != nullptr) XCloseDisplay(display);
    log_x11_connection_failure();
    return fail("no connection could be established: (no successful connection)");
  }
  // libxdo would otherwise write its own diagnostics to the output streams, outside the log.
  xdo->quiet = True;
  auto watch = x11::watch_connection(xdo->xdpy);
  return std::unique_ptr<InputLayer>(new XdoInput(std::move(xdo), std::move(watch)));
}
