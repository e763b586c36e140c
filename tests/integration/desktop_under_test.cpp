#include "desktop_under_test.h"

#include <bit>
#include <map>
#include <thread>

#include "support/text_watcher.h"
#include "support/x_observer.h"
#include "support/xvfb.h"
#include "wayland/headless_compositor.h"
#include "wayland/headless_mutter.h"
#include "wayland/wayland_observer.h"

namespace testing_support {

namespace {

using Strings = std::vector<std::string>;

// Lines of `lines` that start with `prefix`, without it, each through `rename` (an empty result
// drops the line).
Strings picked(const Strings& lines, const std::string& prefix,
               const std::function<std::string(const std::string&)>& rename) {
  Strings out;
  for (const std::string& line : lines) {
    if (!line.starts_with(prefix)) continue;
    std::string renamed = rename(line.substr(prefix.size()));
    if (!renamed.empty()) out.push_back(std::move(renamed));
  }
  return out;
}

// A Wayland observer's buttons by their evdev codes, named.
Strings wayland_buttons(const WaylandObserver& observer) {
  static const std::map<std::string, std::string> names = {
      {"272", "left"}, {"273", "right"}, {"274", "middle"}};
  return picked(observer.events(), "button ", [](const std::string& rest) -> std::string {
    const auto space = rest.find(' ');
    const auto name = names.find(rest.substr(0, space));
    return name == names.end() ? "" : name->second + rest.substr(space);
  });
}

// Xvfb with one screen, no window manager. The text watcher's window is on top and focused, so
// it receives the keys and buttons; the observer's connection answers what is held and where the
// pointer is.
class X11Desktop final : public DesktopUnderTest {
 public:
  EnvChanges env() const override { return {{"DISPLAY", xvfb_.display()}}; }
  std::string ready_line() const override { return "DesktopInjector ready"; }
  bool adds_keys() const override { return true; }
  std::vector<Rect> outputs() const override { return {{0, 0, kWidth, kHeight}}; }
  bool sees_input() override { return true; }

  std::optional<std::pair<double, double>> pointer() override {
    const auto [x, y] = observer_.pointer();
    return std::pair<double, double>(x, y);
  }

  Strings button_events() override {
    static const std::map<std::string, std::string> names = {
        {"1", "left"}, {"2", "middle"}, {"3", "right"}};
    return picked(watcher_.events(), "button ", [](const std::string& rest) -> std::string {
      const auto space = rest.find(' ');
      const auto name = names.find(rest.substr(0, space));
      return name == names.end() ? "" : name->second + rest.substr(space);
    });
  }

  Strings notches() override {
    // The core protocol's wheel: buttons 4 and 5 up and down, 6 and 7 left and right.
    static const std::map<std::string, std::string> names = {{"4 down", "vertical -1"},
                                                             {"5 down", "vertical 1"},
                                                             {"6 down", "horizontal -1"},
                                                             {"7 down", "horizontal 1"}};
    return picked(watcher_.events(), "button ", [](const std::string& rest) -> std::string {
      const auto name = names.find(rest);
      return name == names.end() ? "" : name->second;
    });
  }

  Strings key_events() override {
    return picked(watcher_.events(), "key ", [](const std::string& rest) { return "key " + rest; });
  }
  std::string typed() override { return watcher_.text(); }
  std::size_t keys_down() override { return observer_.keys_down().size(); }
  std::size_t buttons_down() override { return std::popcount(observer_.buttons_down() & 0x7u); }

  std::string modifiers() override {
    const Strings held = observer_.keys_down();
    const auto any = [&](const char* prefix) {
      for (const std::string& key : held) {
        if (key.starts_with(prefix)) return true;
      }
      return false;
    };
    std::string names;
    const std::pair<bool, const char*> known[] = {{any("Shift_"), "shift"},
                                                  {any("Control_"), "ctrl"},
                                                  {any("Alt_") || any("Meta_"), "alt"},
                                                  {any("Super_"), "logo"}};
    for (const auto& [active, name] : known) {
      if (!active) continue;
      if (!names.empty()) names += ',';
      names += name;
    }
    return names;
  }

  std::string keymap() override {
    std::string text;
    for (const std::uint64_t sym : keyboard_mapping(xvfb_.display())) {
      text += std::to_string(sym) + ' ';
    }
    return text;
  }

 private:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;
  Xvfb xvfb_{std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"};
  XObserver observer_{xvfb_.display()};
  TextWatcher watcher_{xvfb_.display()};  // after the observer: its window goes on top
};

const WaylandObserver::Layout kSwayLayout = {{"HEADLESS-1", {0, 0, 1280, 800}},
                                             {"HEADLESS-2", {1400, 0, 800, 500}}};
const WaylandObserver::Layout kKwinLayout = {
    {"Virtual-0", {0, 0, HeadlessCompositor::kKwinWidth, HeadlessCompositor::kKwinHeight}}};

// What every Wayland desktop reads from its observer, a client with a surface on each output of
// `layout` (name to {x, y, width, height} in the compositor's logical coordinates).
class ObservedWaylandDesktop : public DesktopUnderTest {
 public:
  std::vector<Rect> outputs() const override {
    std::vector<Rect> rects;
    for (const auto& [name, place] : layout()) {
      rects.push_back({place[0], place[1], place[2], place[3]});
    }
    return rects;
  }

  bool sees_input() override { return observer().has_pointer_and_keyboard(); }

  std::optional<std::pair<double, double>> pointer() override {
    const auto spot = observer().pointer();
    if (!spot) return std::nullopt;
    const auto place = layout().find(spot->output);
    if (place == layout().end()) return std::nullopt;
    return std::pair<double, double>(place->second[0] + spot->x, place->second[1] + spot->y);
  }

  Strings button_events() override { return wayland_buttons(observer()); }
  Strings notches() override {
    return picked(observer().events(), "scroll ", [](const std::string& rest) { return rest; });
  }
  // A client its compositor disconnected says so after its last key, so that keys that never
  // came are explained.
  Strings key_events() override {
    Strings out = observer().events_starting("key ");
    for (auto& line : observer().events_starting("observer")) out.push_back(line);
    return out;
  }
  std::string typed() override { return observer().typed(); }
  std::size_t keys_down() override { return observer().keys_down(); }
  std::size_t buttons_down() override { return observer().buttons_down(); }
  std::string modifiers() override { return observer().modifiers(); }
  std::string keymap() override { return observer().keymap(); }

 protected:
  [[nodiscard]] virtual const WaylandObserver::Layout& layout() const = 0;
  virtual WaylandObserver& observer() = 0;
};

// sway or KWin, headless.
class WaylandDesktop final : public ObservedWaylandDesktop {
 public:
  explicit WaylandDesktop(Kind kind)
      : kind_(kind),
        compositor_(kind == Kind::Kwin ? HeadlessCompositor::Kind::Kwin
                                       : HeadlessCompositor::Kind::Sway),
        observer_(compositor_.socket_path(), layout()) {}

  EnvChanges env() const override { return compositor_.env(); }
  std::string ready_line() const override {
    return kind_ == Kind::Kwin ? "KwinInjector ready" : "WlrootsInjector ready";
  }
  // Fake input types with KWin's own keymap only.
  bool adds_keys() const override { return kind_ != Kind::Kwin; }

 private:
  const WaylandObserver::Layout& layout() const override {
    return kind_ == Kind::Kwin ? kKwinLayout : kSwayLayout;
  }
  WaylandObserver& observer() override { return observer_; }

  Kind kind_;
  HeadlessCompositor compositor_;
  WaylandObserver observer_;
};

// Headless mutter with two monitors, input through the desktop portal (its stand-in grants at
// once). Mutter keeps the US keymap, and the seat's devices appear only once the stub's session
// has sent its first events.
class GnomeDesktop final : public ObservedWaylandDesktop {
 public:
  EnvChanges env() const override { return session_.env(); }
  std::string ready_line() const override { return "PortalInjector ready"; }
  bool adds_keys() const override { return false; }
  bool logo_key_reaches_clients() const override { return false; }
  Strings key_events() override {
    return without_waking_shift(ObservedWaylandDesktop::key_events());
  }

 private:
  const WaylandObserver::Layout& layout() const override { return layout_; }
  WaylandObserver& observer() override { return observer_; }

  HeadlessMutter session_;
  WaylandObserver::Layout layout_ = HeadlessMutter::layout();
  WaylandObserver observer_{session_.socket_path(), layout_};
};

}  // namespace

std::vector<std::string> without_waking_shift(std::vector<std::string> keys) {
  // The press is usually the event lost, leaving a lone release; when mutter is quick, both come.
  if (keys.size() >= 2 && keys[0] == "key Shift_L down" && keys[1].starts_with("key Shift_L up")) {
    keys.erase(keys.begin(), keys.begin() + 2);
  } else if (!keys.empty() && keys.front().starts_with("key Shift_L up")) {
    keys.erase(keys.begin());
  }
  return keys;
}

std::unique_ptr<DesktopUnderTest> DesktopUnderTest::start(Kind kind) {
  if (kind == Kind::X11) return std::make_unique<X11Desktop>();
  if (kind == Kind::Gnome) return std::make_unique<GnomeDesktop>();
  return std::make_unique<WaylandDesktop>(kind);
}

bool DesktopUnderTest::wait_until(const std::function<bool()>& holds,
                                  std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
