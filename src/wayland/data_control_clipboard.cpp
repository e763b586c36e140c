#include "wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/logging.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "wayland_protocols/wlr-data-control-unstable-v1-client-protocol.h"

namespace {

constexpr std::string_view kManager = "zwlr_data_control_manager_v1";
constexpr std::string_view kSeat = "wl_seat";

// What we offer: every text type whose bytes are UTF-8 by definition or by common use.
constexpr std::array<const char*, 4> kServedTypes = {"text/plain;charset=utf-8", "UTF8_STRING",
                                                     "text/plain", "TEXT"};
// What we ask for, best first. STRING is ISO 8859-1 and converted; the rest must be UTF-8.
constexpr std::array<std::string_view, 6> kWantedTypes = {"text/plain;charset=utf-8",
                                                          "text/plain;charset=UTF-8",
                                                          "UTF8_STRING",
                                                          "STRING",
                                                          "TEXT",
                                                          "text/plain"};

// How long a paste may make no progress before we give up serving it.
constexpr int kServeStallMs = 5000;
// Each paste is written by a thread of its own so that a slow reader holds up nobody; a client that
// asks for paste after paste and reads none must not cost a thread and a descriptor each.
constexpr int kMaxPasteWriters = 8;

constexpr std::string_view kLogTarget = "data_control_clipboard";

// A page cannot receive more than its WebSocket message limit, and an owner that streams without
// end must not fill our memory.
constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;
// Every wait of a read is bounded, and so is the whole read: an owner trickling a byte now and
// then would otherwise hold the clipboard lock, and every page's clipboard calls, for ever.
constexpr int kReadDeadlineWaits = 6;

// Writes the whole text to a paste's pipe and closes it. Gives up when the reader makes no
// progress for kServeStallMs; SIGPIPE is ignored by the process, so a reader that left costs an
// EPIPE, not the process.
void serve_paste(std::shared_ptr<const std::string> text, UniqueFd fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::size_t written = 0;
  while (written < text->size()) {
    const ssize_t n = ::write(fd.get(), text->data() + written, text->size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd out{fd.get(), POLLOUT, 0};
      if (::poll(&out, 1, kServeStallMs) > 0) continue;
    }
    return;
  }
}

// The writers still running; they may outlive the clipboard, and this with them.
struct PasteWriters {
  std::mutex mutex;
  int running = 0;
};

}  // namespace

struct DataControlClipboard::State {
  std::mutex mutex;
  zwlr_data_control_manager_v1* manager = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  bool finished = false;
  // Offers announced and not yet made the selection, with the types each offers.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> announced;
  zwlr_data_control_offer_v1* selection = nullptr;
  std::vector<std::string> selection_types;
  // Our own source while it is the selection, and the text it serves.
  zwlr_data_control_source_v1* source = nullptr;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<PasteWriters> writers = std::make_shared<PasteWriters>();

  // The listeners run on the connection's event thread.
  static void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* mime_type) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    auto found = self->announced.find(offer);
    if (found != self->announced.end()) found->second.emplace_back(mime_type);
  }
  static void data_offer(void* data, zwlr_data_control_device_v1*,
                         zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<State*>(data);
    static const zwlr_data_control_offer_v1_listener listener{&State::offer_type};
    {
      std::lock_guard lock(self->mutex);
      self->announced[offer] = {};
    }
    zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
  }
  static void selection_changed(void* data, zwlr_data_control_device_v1*,
                                zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    if (self->selection != nullptr) zwlr_data_control_offer_v1_destroy(self->selection);
    self->selection = offer;
    self->selection_types.clear();
    if (offer == nullptr) return;
    auto found = self->announced.find(offer);
    if (found != self->announced.end()) {
      self->selection_types = std::move(found->second);
      self->announced.erase(found);
    }
  }
  static void primary_selection_changed(void* data, zwlr_data_control_device_v1*,
                                        zwlr_data_control_offer_v1* offer) {
    if (offer == nullptr) return;
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    self->announced.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }
  static void device_finished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    self->finished = true;
  }
  static void source_send(void* data, zwlr_data_control_source_v1* source, const char* /*type*/,
                          std::int32_t fd) {
    auto* self = static_cast<State*>(data);
    UniqueFd pipe(fd);
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(self->mutex);
      if (source != self->source) return;  // a source we already gave up
      text = self->text;
    }
    const std::shared_ptr<PasteWriters> writers = self->writers;
    {
      std::lock_guard lock(writers->mutex);
      if (writers->running >= kMaxPasteWriters) {
        // Closed before the line is logged: that reader gets an empty paste at once, and whoever
        // reads the line finds the descriptor already given back.
        pipe = UniqueFd{};
        logging::emit(logging::Level::Info, kLogTarget,
                      "paste refused: too many pastes in progress",
                      {{"limit", std::int64_t{kMaxPasteWriters}}});
        return;
      }
      ++writers->running;
    }
    try {
      std::thread([writers, text = std::move(text), pipe = std::move(pipe)]() mutable {
        serve_paste(std::move(text), std::move(pipe));
        std::lock_guard lock(writers->mutex);
        --writers->running;
      }).detach();
    } catch (const std::system_error& error) {
      std::lock_guard lock(writers->mutex);
      --writers->running;
      logging::emit(logging::Level::Info, kLogTarget, "paste refused: no thread to serve it",
                    {{"error", logging::Display{error.what()}}});
    }
  }
  static void source_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    if (source == self->source) {
      self->source = nullptr;
      self->text.reset();
    }
    zwlr_data_control_source_v1_destroy(source);
  }
};

namespace {
const zwlr_data_control_device_v1_listener device_listener{
    &DataControlClipboard::State::data_offer, &DataControlClipboard::State::selection_changed,
    &DataControlClipboard::State::device_finished,
    &DataControlClipboard::State::primary_selection_changed};
const zwlr_data_control_source_v1_listener source_listener{
    &DataControlClipboard::State::source_send, &DataControlClipboard::State::source_cancelled};
}  // namespace

bool DataControlClipboard::offered_by(const WaylandConnection& connection) {
  return connection.find(kManager) != nullptr && connection.find(kSeat) != nullptr;
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection,
                                           std::chrono::milliseconds read_timeout)
    : connection_(std::move(connection)),
      read_timeout_(read_timeout),
      state_(std::make_unique<State>()) {}

Result<std::unique_ptr<DataControlClipboard>> DataControlClipboard::open(
    std::shared_ptr<WaylandConnection> connection, std::chrono::milliseconds read_timeout) {
  const WaylandGlobal* manager = connection->find(kManager);
  const WaylandGlobal* seat = connection->find(kSeat);
  if (manager == nullptr || seat == nullptr) return fail("the compositor offers no data-control");
  std::unique_ptr<DataControlClipboard> clipboard(
      new DataControlClipboard(connection, read_timeout));
  State& state = *clipboard->state_;
  state.manager = static_cast<zwlr_data_control_manager_v1*>(
      wl_registry_bind(connection->registry(), manager->name,
                       &zwlr_data_control_manager_v1_interface, std::min(manager->version, 2u)));
  state.seat = static_cast<wl_seat*>(
      wl_registry_bind(connection->registry(), seat->name, &wl_seat_interface, 1));
  state.device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(state.device, &device_listener, &state);
  // The first selection event arrives with the device: after the round trip we know the owner.
  if (auto done = connection->roundtrip(); !done) return fail(std::move(done).error());
  return clipboard;
}

DataControlClipboard::~DataControlClipboard() {
  // The owner stops the event thread before this runs, so no listener races the teardown.
  State& state = *state_;
  for (auto& [offer, types] : state.announced) zwlr_data_control_offer_v1_destroy(offer);
  if (state.selection != nullptr) zwlr_data_control_offer_v1_destroy(state.selection);
  if (state.source != nullptr) zwlr_data_control_source_v1_destroy(state.source);
  if (state.device != nullptr) zwlr_data_control_device_v1_destroy(state.device);
  if (state.seat != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(state.seat));
  if (state.manager != nullptr) zwlr_data_control_manager_v1_destroy(state.manager);
  (void)connection_->flush();
}

Result<void> DataControlClipboard::set_text(std::string_view utf8) {
  if (connection_->lost()) return fail("the Wayland compositor connection is lost");
  {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.finished) return fail("the compositor ended the data-control device");
    auto* source = zwlr_data_control_manager_v1_create_data_source(state.manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, &state);
    for (const char* type : kServedTypes) zwlr_data_control_source_v1_offer(source, type);
    // The previous source is cancelled by the compositor; until then it serves nothing more.
    state.source = source;
    state.text = std::make_shared<const std::string>(utf8);
    zwlr_data_control_device_v1_set_selection(state.device, source);
  }
  return connection_->flush();
}

Result<std::string> DataControlClipboard::get_text() {
  if (connection_->lost()) return fail("the Wayland compositor connection is lost");
  State& state = *state_;
  bool owning = false;
  {
    std::lock_guard lock(state.mutex);
    owning = state.text != nullptr;
  }
  if (owning) {
    // Another client may have taken the selection a moment ago, before its `cancelled` for our
    // source was dispatched: after a round trip it has been, and our mark can be trusted.
    if (auto synced = connection_->sync(read_timeout_); !synced) {
      return fail(std::move(synced).error());
    }
  }
  UniqueFd read_end;
  bool latin1 = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.text) return std::string(*state.text);  // we own it: no need to ask anyone
    if (state.finished) return fail("the compositor ended the data-control device");
    if (state.selection == nullptr) return fail("the clipboard is empty");
    std::string_view chosen;
    for (const std::string_view wanted : kWantedTypes) {
      for (const auto& offered : state.selection_types) {
        if (offered == wanted) {
          chosen = wanted;
          break;
        }
      }
      if (!chosen.empty()) break;
    }
    if (chosen.empty()) return fail("the clipboard holds no text");
    latin1 = chosen == "STRING";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return fail(fmt::format("pipe failed: {}", std::strerror(errno)));
    }
    read_end = UniqueFd(fds[0]);
    UniqueFd write_end(fds[1]);
    zwlr_data_control_offer_v1_receive(state.selection, std::string(chosen).c_str(),
                                       write_end.get());
    if (auto flushed = connection_->flush(); !flushed) return fail(std::move(flushed).error());
  }  // our write end closes here, once the request carrying a copy of it is sent

  std::string bytes;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + kReadDeadlineWaits * read_timeout_;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the clipboard owner did not finish in time");
    pollfd in{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(std::min(left, read_timeout_).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail("the clipboard owner did not answer in time");
    if (ready < 0) return fail(fmt::format("poll failed: {}", std::strerror(errno)));
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("reading the clipboard failed: {}", std::strerror(errno)));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxReadBytes) {
      return fail("the clipboard text is larger than a page can receive");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (latin1) return latin1_to_utf8(bytes);
  if (!is_valid_utf8(bytes)) return fail("the clipboard text is not valid UTF-8");
  return bytes;
}
