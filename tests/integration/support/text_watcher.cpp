/*
 * Opens a focused full-screen window and turns its key and button events into text, counters and
 * event lines that a test can read at any time. The constructor does all its own X calls before it
 * starts the reader thread, and from then on only that thread touches the connection until the
 * destructor has joined it. The thread writes its results under one mutex, which the accessors
 * take to return copies, and a condition variable wakes wait_for_bytes. keyboard_mapping stands
 * apart and opens a short-lived connection.
 */
#include "support/text_watcher.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/utf8.h"

namespace testing_support {

namespace {

// The modifiers a key or button event's state holds, as the Wayland observer names them.
// Named by xkbcommon: Xlib builds the names of Unicode keysyms in memory it never frees.
std::string keysym_name(KeySym sym) {
  if (sym == NoSymbol) return "NoSymbol";
  char name[64];
  if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(sym), name, sizeof name) <= 0) {
    return "NoSymbol";
  }
  return name;
}

// The first name brings a leading space and later ones a comma, so ShiftMask with ControlMask
// gives " shift,ctrl" and no modifier gives an empty string; the result can be appended to an
// event line as it is.
std::string modifier_names(unsigned state) {
  std::string names;
  const std::pair<unsigned, const char*> known[] = {
      {ShiftMask, "shift"}, {ControlMask, "ctrl"}, {Mod1Mask, "alt"}, {Mod4Mask, "logo"}};
  for (const auto& [mask, name] : known) {
    if ((state & mask) == 0) continue;
    names += names.empty() ? " " : ",";
    names += name;
  }
  return names;
}

bool is_dead(KeySym sym) { return sym >= XK_dead_grave && sym <= 0xFEAF; }

// Xlib's default exit handler ends the process when the connection breaks. This one returns, so a
// server that dies does not take the test process with it.
void keep_going(Display*, void*) {}

}  // namespace

struct TextWatcher::State {
  Display* display = nullptr;
  Window window = 0;
  std::atomic<bool> stopping{false};
  // Guards text, dead, presses and events; display and window are set before the reader starts and
  // need no lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string text;
  int dead = 0;
  int presses = 0;
  std::vector<std::string> events;
  std::thread reader;

  void read_events() {
    const int fd = ConnectionNumber(display);
    while (!stopping.load()) {
      // Drain Xlib's own queue before polling: events already read from the socket no longer make
      // the descriptor readable.
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == MappingNotify) {
          // Drops Xlib's cached mapping, so the next lookup sees a keycode that was just rebound.
          XRefreshKeyboardMapping(&e.xmapping);
        } else if (e.type == ButtonPress || e.type == ButtonRelease) {
          std::lock_guard lock(mutex);
          events.push_back("button " + std::to_string(e.xbutton.button) +
                           (e.type == ButtonPress ? " down" : " up"));
          changed.notify_all();
        } else if (e.type == KeyPress || e.type == KeyRelease) {
          KeySym sym = NoSymbol;
          char bytes[16];
          XLookupString(&e.xkey, bytes, sizeof bytes, &sym, nullptr);
          const bool down = e.type == KeyPress;
          const std::string name = keysym_name(sym);
          // Held to the end of the branch, so the event line, the counters and the text change
          // together for a reader.
          std::lock_guard lock(mutex);
          events.push_back("key " + name + (down ? " down" : " up") + modifier_names(e.xkey.state));
          if (down) {
            ++presses;
            if (is_dead(sym)) ++dead;
            if (sym == XK_Return) {
              text += '\n';
            } else if (sym == XK_Tab) {
              text += '\t';
            } else if (const std::uint32_t c = xkb_keysym_to_utf32(static_cast<std::uint32_t>(sym));
                       c >= 0x20 && c != 0x7F) {
              append_utf8(text, c);
            }
          }
          changed.notify_all();
        }
      }
      pollfd p{fd, POLLIN, 0};
      // The 10 ms limit bounds how long the destructor waits for the thread to notice stopping.
      poll(&p, 1, 10);
    }
  }
};

TextWatcher::TextWatcher(const std::string& display) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.display = XOpenDisplay(display.c_str());
  if (s.display == nullptr) throw std::runtime_error("text watcher: cannot open " + display);
  XSetIOErrorExitHandler(s.display, keep_going, nullptr);
  const int screen = DefaultScreen(s.display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  s.window =
      XCreateWindow(s.display, DefaultRootWindow(s.display), 0, 0, DisplayWidth(s.display, screen),
                    DisplayHeight(s.display, screen), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(s.display, s.window);
  for (;;) {
    XEvent e;
    // Focus can only go to a viewable window, otherwise the server answers BadMatch, so wait for
    // the map. Only structure events are taken here; early input stays queued for the reader.
    XWindowEvent(s.display, s.window, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(s.display, s.window, RevertToPointerRoot, CurrentTime);
  // Once this returns the server has handled the focus request, so keys sent after construction
  // reach this window.
  XSync(s.display, False);
  s.reader = std::thread([state = state_] { state->read_events(); });
}

TextWatcher::~TextWatcher() {
  state_->stopping = true;
  // Join before closing, since the thread uses the display until it ends.
  state_->reader.join();
  XCloseDisplay(state_->display);
}

std::string TextWatcher::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool TextWatcher::wait_for_bytes(std::size_t bytes, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  // Counts bytes, not characters: "é" needs 2. The condition is tested first, so text that is
  // already there returns at once.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->text.size() >= bytes; });
}

int TextWatcher::dead_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->dead;
}

int TextWatcher::presses() const {
  std::lock_guard lock(state_->mutex);
  return state_->presses;
}

std::vector<std::string> TextWatcher::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::uint64_t> keyboard_mapping(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) throw std::runtime_error("keyboard_mapping: cannot open " + display);
  int low = 0;
  int high = 0;
  XDisplayKeycodes(d, &low, &high);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  std::vector<std::uint64_t> out;
  // The width goes first, so tables of different shape never compare equal. With keycodes 8 to 255
  // and 7 keysyms each, the result has 1 + 248 * 7 = 1737 entries.
  out.push_back(static_cast<std::uint64_t>(per));
  if (map != nullptr) {
    out.insert(out.end(), map, map + static_cast<std::ptrdiff_t>(high - low + 1) * per);
    XFree(map);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace testing_support
