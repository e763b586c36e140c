/*
 * Records input on an X display and reads or sets its pointer, lock and layout state, all over one
 * connection and without a thread of its own. Events wait in the connection until a method calls
 * pump(), which sorts them into two parallel key name lists and the raw counters. sync() puts a
 * round trip before that, and waiting, clearing and raw counts build on it. The pointer, key and
 * lock queries ask the server directly and leave the recorded events alone.
 */
#include "support/x_observer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

std::string keysym_name(KeySym sym) {
  const char* name = XKeysymToString(sym);
  return name != nullptr ? name : "0x" + std::to_string(sym);
}

// A killed server must fail the test, not end the test process.
void keep_going(Display*, void*) {}

}  // namespace

XObserver::XObserver(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("observer: cannot open " + display);
  XSetIOErrorExitHandler(display_, keep_going, nullptr);
  int event = 0;
  int error = 0;
  int major = 2;
  int minor = 2;
  // The opcode is kept because XInput2 events arrive as GenericEvent and pump() tells them apart
  // by it. XIQueryVersion takes the version the client wants and overwrites it with the one the
  // server grants.
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
      XIQueryVersion(display_, &major, &minor) != Success) {
    throw std::runtime_error("observer: no XInput 2.2");
  }
  const Window root = DefaultRootWindow(display_);
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  window_ = XCreateWindow(display_, root, 0, 0, DisplayWidth(display_, screen),
                          DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  // The window must be viewable before it can take the focus, or XSetInputFocus fails with
  // BadMatch.
  for (;;) {
    XEvent e;
    XWindowEvent(display_, window_, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  // Master devices only: selecting all devices would also report the same input from the slave
  // device behind it.
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISelectEvents(display_, root, &mask, 1);
  // Makes the server act on the focus and the selection before the constructor returns, so input
  // sent from then on is recorded.
  XSync(display_, False);
}

XObserver::~XObserver() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

// Takes what has arrived and does not wait for more. Key events go to both lists, button events
// only to events_, so the two can differ in length.
void XObserver::pump() {
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    switch (e.type) {
      case KeyPress:
      case KeyRelease: {
        const bool down = e.type == KeyPress;
        // Group 0, level 0 ignores modifiers, so a key's release has the same name as its press
        // even if Shift changed in between. Shift with the a key adds "down a" here and "down A"
        // to typed_.
        const KeySym base = XkbKeycodeToKeysym(display_, e.xkey.keycode, 0, 0);
        KeySym typed = NoSymbol;
        char text[8];
        XLookupString(&e.xkey, text, sizeof text, &typed, nullptr);
        events_.push_back((down ? "down " : "up ") + keysym_name(base));
        typed_.push_back((down ? "down " : "up ") + keysym_name(typed));
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        events_.push_back((e.type == ButtonPress ? "press " : "release ") +
                          std::to_string(e.xbutton.button));
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case GenericEvent:
        // XGetEventData succeeds only when there is data to claim, and each success needs the
        // XFreeEventData below.
        if (e.xcookie.extension == xi_opcode_ && XGetEventData(display_, &e.xcookie)) {
          const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
          const bool emulated = (raw->flags & XIPointerEmulated) != 0;
          switch (e.xcookie.evtype) {
            case XI_RawKeyPress:
              ++raw_.key_press;
              break;
            case XI_RawKeyRelease:
              ++raw_.key_release;
              break;
            case XI_RawButtonPress:
              // Emulated button events, such as those a server derives from smooth scrolling, are
              // left out. The range test keeps the index inside the ten counters.
              if (!emulated && raw->detail >= 0 && raw->detail < 10)
                ++raw_.button_press[raw->detail];
              break;
            case XI_RawButtonRelease:
              if (!emulated && raw->detail >= 0 && raw->detail < 10)
                ++raw_.button_release[raw->detail];
              break;
            default:
              break;
          }
          XFreeEventData(display_, &e.xcookie);
        }
        break;
      default:
        break;
    }
  }
}

std::vector<std::string> XObserver::events() {
  // No round trip here, so input the server has not yet delivered can be absent; call sync() first
  // when that matters.
  pump();
  return events_;
}

std::vector<std::string> XObserver::typed() {
  pump();
  return typed_;
}

bool XObserver::wait_for_events(std::size_t count, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Checked before the deadline, so even a zero deadline gets one full look. The count covers
    // everything since the last clear(), not just new events.
    sync();
    if (events_.size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void XObserver::sync() {
  // Events the server sent before its reply are queued by the time XSync returns, and False keeps
  // them there for pump().
  XSync(display_, False);
  pump();
}

void XObserver::clear() {
  // Reads late events first, so input from before the call is dropped instead of turning up
  // afterwards.
  sync();
  events_.clear();
  typed_.clear();
  raw_ = RawCounts{};
}

RawCounts XObserver::raw() {
  sync();
  return raw_;
}

namespace {

struct PointerState {
  int x = 0;
  int y = 0;
  unsigned mask = 0;
};

PointerState query_pointer(Display* display) {
  PointerState state;
  Window root = 0;
  Window child = 0;
  int wx = 0;
  int wy = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.x, &state.y, &wx, &wy,
                &state.mask);
  return state;
}

}  // namespace

std::pair<int, int> XObserver::pointer() {
  const PointerState state = query_pointer(display_);
  return {state.x, state.y};
}

bool XObserver::wait_for_pointer(int x, int y, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pointer() == std::pair{x, y}) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

unsigned XObserver::buttons_down() {
  // With buttons 1 and 3 down the mask has 0x500 set, which gives 5. The shift removes the
  // modifier bits below.
  return (query_pointer(display_).mask >> 8) & 0x1F;  // Button1Mask is bit 8
}

std::vector<std::string> XObserver::keys_down() {
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  std::vector<std::string> names;
  for (int code = 0; code < 256; ++code) {
    // One bit for each keycode, low bit first: keycode 38 is bit 6 of byte 4.
    if ((keys[code / 8] >> (code % 8)) & 1) {
      names.push_back(keysym_name(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0)));
    }
  }
  // Sorted by name, so the result does not depend on keycode order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Num Lock has no fixed modifier bit, unlike Caps Lock with LockMask, so the keymap is asked. The
// mask is 0 when no modifier carries it; num_lock() is then false and set_num_lock() changes
// nothing.
unsigned num_lock_mask(Display* display) { return XkbKeysymToModifiers(display, XK_Num_Lock); }

}  // namespace

bool XObserver::num_lock() {
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  // Looks at locked modifiers only, so a key merely held down does not count.
  return (state.locked_mods & num_lock_mask(display_)) != 0;
}

void XObserver::set_num_lock(bool on) {
  const unsigned mask = num_lock_mask(display_);
  // The first mask picks the bits to change and the second gives their values, so other locks stay
  // as they are.
  XkbLockModifiers(display_, XkbUseCoreKbd, mask, on ? mask : 0);
  XSync(display_, False);
}

bool XObserver::caps_lock() {
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  return (state.locked_mods & LockMask) != 0;
}

void XObserver::set_caps_lock(bool on) {
  XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
  XSync(display_, False);
}

int XObserver::layout_group() {
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  // The effective group, which combines the locked group with any latched or held group shift.
  return state.group;
}

void XObserver::lock_layout_group(int group) {
  XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
  XSync(display_, False);
}

// NoSymbol makes the call below count without binding anything.
int XObserver::empty_keycodes() { return fill_empty_keycodes(NoSymbol); }

int XObserver::fill_empty_keycodes(unsigned long keysym) {
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(display_, &min_keycode, &max_keycode);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode),
                                    max_keycode - min_keycode + 1, &per);
  int filled = 0;
  for (int code = min_keycode; code <= max_keycode; ++code) {
    // The map is a flat table with per keysyms for each keycode: with a minimum of 8 and per of 7,
    // keycode 10 starts at entry 14.
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_keycode) * per;
    if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
      if (keysym != NoSymbol) {
        KeySym bound[] = {keysym};
        // Binds a single keysym. The loop goes on reading the table fetched at the start, so these
        // changes do not affect which keycodes count as empty.
        XChangeKeyboardMapping(display_, code, 1, bound, 1);
      }
      ++filled;
    }
  }
  XFree(map);
  XSync(display_, False);
  return filled;
}

}  // namespace testing_support
