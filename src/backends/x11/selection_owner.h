#pragma once
// The owner side of CLIPBOARD: one connection, one window and one thread that answers other
// applications (SelectionRequest, MULTIPLE, INCR) while we own the selection, and offers the text
// to the clipboard manager when it goes away.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "backends/x11/clipboard_display.h"
#include "support/error.h"

namespace x11_selection {

class SelectionOwner {
 public:
  /// Starts the serving thread on `display`.
  explicit SelectionOwner(ClipboardDisplay display);
  /// While we own CLIPBOARD, offers the text to the clipboard manager (waiting at most 100 ms);
  /// then stops the thread and closes the connection.
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  /// True once the connection is lost; it stays lost.
  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  /// Takes ownership of CLIPBOARD with a copy of `utf8`, at a real server time. Waits for the
  /// server's time at most max(`timeout`, 5 s).
  Result<void> set_text(std::string_view utf8, std::chrono::milliseconds timeout);
  /// Our own text while we own CLIPBOARD, else nullopt.
  std::optional<std::string> owned_text();

 private:
  struct Transfer {
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point deadline;  // for the requestor to take the last piece
  };

  /// An eventfd that other threads ring after they waited for a reply on our connection: xcb may
  /// have queued events for the serving thread on the way, and a thread sleeping in poll(2) on the
  /// socket would not wake for those.
  class Doorbell {
   public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }
    void ring() const noexcept;
    void quiet() const noexcept;  // takes back every ring so far

   private:
    int fd_;
  };

  void serve();
  xcb_generic_event_t* next_event();
  void expire_transfers(std::chrono::steady_clock::time_point now);
  void on_request(const xcb_selection_request_event_t& request);
  bool write_target(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property,
                    const std::shared_ptr<const std::string>& text, xcb_timestamp_t since);
  bool write_multiple(xcb_window_t requestor, xcb_atom_t property,
                      const std::shared_ptr<const std::string>& text, xcb_timestamp_t since);
  void continue_transfer(xcb_window_t window, xcb_atom_t property);
  void drop_transfers(xcb_window_t window);
  void hand_over();

  ClipboardDisplay display_;
  xcb_connection_t* c_;  // display_.conn, for brevity
  const Atoms& atoms_;
  std::size_t chunk_;  // the largest piece one ChangeProperty request may carry
  Doorbell doorbell_;

  std::mutex set_mutex_;  // one ownership change at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by `mutex`:
  std::shared_ptr<const std::string> text_;  // set while we own CLIPBOARD
  xcb_timestamp_t owned_since_ = 0;
  bool broken_ = false;
  std::uint64_t time_probes_ = 0;
  xcb_timestamp_t probe_time_ = 0;
  bool handover_answered_ = false;

  // Only the serving thread touches these.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace x11_selection
