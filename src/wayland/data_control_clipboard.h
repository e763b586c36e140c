#pragma once
// The Wayland clipboard (the seat's selection) over the data-control protocol: set and read with
// no surface and no keyboard focus. Plain text only; the primary selection is never touched.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

class DataControlClipboard final : public ClipboardLayer {
 public:
  /// Whether the compositor offers data-control and a seat.
  static bool offered_by(const WaylandConnection& connection);

  /// Binds the manager and the first seat's data device. Call before the connection's event
  /// thread starts. `read_timeout` bounds each wait for another client's data while reading.
  static Result<std::unique_ptr<DataControlClipboard>> open(
      std::shared_ptr<WaylandConnection> connection,
      std::chrono::milliseconds read_timeout = std::chrono::seconds(4));
  ~DataControlClipboard() override;

  /// Makes `utf8` the selection, offered under every UTF-8 text type. Each paste gets the whole
  /// text, whatever its size, written by a thread of its own so that a slow reader holds up
  /// nobody; while 8 pastes are being written, a further one is refused (its pipe closed at once)
  /// with an INFO line. Returns once the request is sent.
  Result<void> set_text(std::string_view utf8) override;
  /// The selection as UTF-8: our own text from memory once a round trip has shown it is still the
  /// selection; another client's in the best text type it offers (text/plain;charset=utf-8
  /// first). STRING is taken as ISO 8859-1.
  Result<std::string> get_text() override;

  struct State;  // defined in the .cpp; public only so the protocol listeners can name it

 private:
  DataControlClipboard(std::shared_ptr<WaylandConnection> connection,
                       std::chrono::milliseconds read_timeout);

  std::shared_ptr<WaylandConnection> connection_;
  std::chrono::milliseconds read_timeout_;
  std::unique_ptr<State> state_;
};
