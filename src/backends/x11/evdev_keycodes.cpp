#include "backends/x11/evdev_keycodes.h"

#include <memory>
#include <mutex>

#include "backends/x11/x11_error_handlers.h"
#include "backends/x11/x_connect_lock.h"

extern "C" {
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
}

namespace {

struct CloseDisplay {
  void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};
struct FreeKeyboard {
  void operator()(XkbDescPtr keyboard) const noexcept { XkbFreeKeyboard(keyboard, 0, True); }
};
struct FreeName {
  void operator()(char* name) const noexcept { XFree(name); }
};

}  // namespace

bool names_evdev_keycodes(std::string_view keycodes_name) noexcept {
  return keycodes_name.starts_with("evdev");
}

Result<std::string> x11_keycodes_name() {
  install_x_error_handlers();
  // Declared first so that it outlives the display: the exit handler uses it until the close.
  std::shared_ptr<x11::ConnectionWatch> watch;
  std::unique_ptr<Display, CloseDisplay> display;
  {
    std::lock_guard set_up(x_connect::lock());
    display.reset(XOpenDisplay(nullptr));
  }
  if (!display) return fail("the display cannot be opened");
  // A lost connection must come back as a failed call, not end the process.
  watch = x11::watch_connection(display.get());
  struct Unwatch {
    Display* display;
    ~Unwatch() { x11::unwatch_connection(display); }
  } unwatch{display.get()};

  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (!XkbQueryExtension(display.get(), &opcode, &event_base, &error_base, &major, &minor)) {
    return fail("the display has no XKB extension");
  }
  const std::unique_ptr<XkbDescRec, FreeKeyboard> keyboard{XkbAllocKeyboard()};
  if (!keyboard) return fail("out of memory for the XKB keyboard description");
  keyboard->dpy = display.get();
  keyboard->device_spec = XkbUseCoreKbd;
  if (XkbGetNames(display.get(), XkbKeycodesNameMask, keyboard.get()) != Success || watch->lost() ||
      keyboard->names == nullptr || keyboard->names->keycodes == None) {
    return fail("the display gives no XKB keycodes name");
  }
  const std::unique_ptr<char, FreeName> name{
      XGetAtomName(display.get(), keyboard->names->keycodes)};
  if (!name || watch->lost()) return fail("the display gives no XKB keycodes name");
  return std::string(name.get());
}
