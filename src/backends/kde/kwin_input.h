#pragma once
// The input layer of the KDE backend: KWin's fake-input protocol, which injects pointer and key
// events into the compositor's own input pipeline. KWin reads the keys in its own keymap and
// derives the modifiers itself; this layer cannot change that keymap, so it reads the seat's
// keymap to know what each key types, and clamps absolute motion onto an output, which KWin
// does not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "injector/layout_box.h"
#include "keys/key_mode.h"
#include "support/error.h"
#include "wayland/keymap.h"
#include "wayland/output_layout.h"
#include "wayland/seat_keymap.h"
#include "wayland/virtual_input.h"
#include "wayland/wayland_connection.h"

struct org_kde_kwin_fake_input;
struct wl_callback;
struct wl_event_queue;
struct wl_seat;

namespace kwin {

/// The point of the outputs nearest to (x, y) in global logical coordinates: itself when an
/// output holds it (right and bottom edges included), else the nearest point on the nearest
/// output. `outputs` are the outputs' places; those without a size are skipped; nullopt when
/// none is left.
std::optional<std::pair<double, double>> nearest_on_outputs(double x, double y,
                                                            std::span<const LayoutBox> outputs);

/// Not thread-safe except where noted: its owner serialises calls. Every call fails once the
/// compositor connection is lost.
class KwinInput final : public VirtualInput {
 public:
  /// Whether the compositor offers fake input with keys (version 4), a seat and the output
  /// layout.
  static bool offered_by(const WaylandConnection& connection);

  /// Binds fake input and authenticates. Reads the seat's keymap, which every key is read in
  /// whatever the key mode: fake input has no keymap of its own. Call before the connection's
  /// event thread starts.
  static Result<std::unique_ptr<KwinInput>> open(std::shared_ptr<WaylandConnection> connection);
  /// Releases every key and button this layer still holds and waits for the compositor to take
  /// the releases: KWin keeps a key held by a fake-input client that goes away.
  ~KwinInput() override;
  KwinInput(const KwinInput&) = delete;
  KwinInput& operator=(const KwinInput&) = delete;

  /// Safe from any thread.
  Result<LayoutBox> layout_box() const override;
  /// Sends the point of the outputs nearest to the one asked for: KWin would put the pointer in
  /// a gap between outputs.
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox& extent) override;
  Result<void> button(std::uint32_t code, bool down) override;
  Result<void> notch(ScrollAxis axis, bool positive) override;
  Result<void> key(std::uint32_t evdev_key, bool down) override;
  /// The seat's keymap, newest first; the locks and layout are taken as none and the first.
  Result<KeymapInForce> keymap() override;
  /// Only nullptr (the seat's own keymap) works: fake input cannot add keys.
  Result<void> use_keymap(std::shared_ptr<const Keymap> keymap) override;
  /// Only the first layout (or nullopt) works: fake input cannot switch layouts.
  Result<void> use_layout(std::optional<std::uint32_t> layout) override;
  Result<void> settle(std::chrono::milliseconds timeout) override;

  /// The seat's keymap as last announced. Safe from any thread.
  [[nodiscard]] std::shared_ptr<const Keymap> seat_keymap() const;

 private:
  explicit KwinInput(std::shared_ptr<WaylandConnection> connection);
  /// On the event thread (during open, on the opening one): a keymap the seat announced.
  void announced_keymap(Keymap keymap);
  Result<void> alive() const;
  /// Waits, at most `timeout`, until the compositor has taken everything sent so far.
  Result<void> released_before(std::chrono::milliseconds timeout);
  Result<void> sent();
  /// Asks KWin to answer once it has taken the key just sent, without waiting.
  void ask_taken();
  /// Waits, at most kKeyPace, for the answer ask_taken asked for.
  void await_taken();

  std::shared_ptr<WaylandConnection> connection_;
  org_kde_kwin_fake_input* fake_input_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::unique_ptr<SeatKeymap> seat_keymap_;  // destroyed after the seat, whose listener it is
  std::unique_ptr<OutputLayout> outputs_;
  bool closing_ = false;                     // set as the destructor begins
  std::vector<std::uint32_t> held_keys_;     // pressed and not released, in order
  std::vector<std::uint32_t> held_buttons_;  // likewise

  wl_event_queue* key_queue_ = nullptr;  // where the answers ask_taken asks for arrive
  wl_callback* key_taken_ = nullptr;     // the answer awaited; null once it came
  mutable std::mutex keymap_mutex_;      // the event thread reports the seat's keymaps
  std::shared_ptr<const Keymap> keymap_;
};

}  // namespace kwin
