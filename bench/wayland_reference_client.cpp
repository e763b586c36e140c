// The least a program does to move a Wayland desktop's pointer through the protocol the stub
// uses there, in one process: the floor the stub's CPU per move is held against.
//
//   wayland_reference_client wlroots|kwin|portal
//
// The desktop comes from the environment (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, and for the portal
// DBUS_SESSION_BUS_ADDRESS). Commands arrive on file descriptor 3, one ReferenceCommand per
// datagram; the client answers "ready" (or "error: why") there once its devices exist. Positions
// are already in the protocol's own units, so that the client does only what the protocol needs:
// no layout, no JSON, no WebSocket.

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bench_protocols/fake-input-client-protocol.h"
#include "bench_protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "reference_command.h"

namespace {

// Turns fixed-size commands read from a descriptor into pointer motion, through one of two Pointer
// implementations chosen by the command-line argument. main builds the pointer first, and its
// constructor does the whole protocol handshake, so the answer sent afterwards means that moves
// can be taken at once. From then on a single thread reads a command, calls move and reads again.
// WaylandPointer covers two Wayland protocols behind one flag, while PortalPointer gets a session
// over D-Bus and keeps its handle and stream nodes for later moves. A constructor that throws
// becomes an error answer and a non-zero exit.
constexpr int kCommandFd = 3;

void answer(std::string_view text) { (void)!::write(kCommandFd, text.data(), text.size()); }

/// A pointer that moves to a point in the protocol's own units.
class Pointer {
 public:
  virtual ~Pointer() = default;
  virtual void move(const ReferenceCommand& command) = 0;
};

// --- wlroots and KWin: a plain Wayland client with one global bound

struct Globals {
  // Filled by on_global during the constructor's first roundtrip; a pointer still null after it
  // means the compositor did not announce that interface in a usable version.
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
  org_kde_kwin_fake_input* fake_input = nullptr;
};

// Runs once per announced global and binds those of interest. The first seat wins when there are
// several. Binding above the announced version is a protocol error, so a fake input older than 4
// is left null, and the constructor reports that.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  const std::string_view which(interface);
  if (which == wl_seat_interface.name && globals->seat == nullptr) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == zwlr_virtual_pointer_manager_v1_interface.name) {
    globals->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (which == org_kde_kwin_fake_input_interface.name && version >= 4) {
    globals->fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
}
// Does nothing, but the listener table needs an entry here: libwayland aborts when an event
// arrives for a null handler.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

class WaylandPointer : public Pointer {
 public:
  // Connects to the display the environment names, then needs two roundtrips: one to learn the
  // globals, one to have the requests that depend on them handled.
  explicit WaylandPointer(bool kwin) : kwin_(kwin), display_(wl_display_connect(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot connect to the Wayland display");
    // Static because libwayland keeps the pointer to the listener, not a copy, so the table has to
    // outlive the registry.
    static const wl_registry_listener listener{&on_global, &on_global_remove};
    wl_registry* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &listener, &globals_);
    wl_display_roundtrip(display_);
    if (kwin_) {
      if (globals_.fake_input == nullptr) {
        throw std::runtime_error("KWin offers this client no org_kde_kwin_fake_input 4");
      }
      org_kde_kwin_fake_input_authenticate(globals_.fake_input, "bench reference",
                                           "measures pointer moves");
    } else {
      if (globals_.pointers == nullptr || globals_.seat == nullptr) {
        throw std::runtime_error("the compositor offers no zwlr_virtual_pointer_manager_v1");
      }
      pointer_ =
          zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals_.pointers, globals_.seat);
    }
    // Waits until the compositor has handled the authentication or the device creation, so that
    // "ready" is not sent ahead of it.
    wl_display_roundtrip(display_);
  }
  ~WaylandPointer() override { wl_display_disconnect(display_); }

  // KWin takes 24.8 fixed point, so 100.5 travels as 25728. The wlroots protocol takes a whole
  // position out of an extent: 640 of 1280 is halfway across, and the cast drops any fraction.
  void move(const ReferenceCommand& command) override {
    if (kwin_) {
      org_kde_kwin_fake_input_pointer_motion_absolute(
          globals_.fake_input, wl_fixed_from_double(command.x), wl_fixed_from_double(command.y));
    } else {
      zwlr_virtual_pointer_v1_motion_absolute(
          pointer_, now_ms(), static_cast<std::uint32_t>(command.x),
          static_cast<std::uint32_t>(command.y), command.x_extent, command.y_extent);
      // Ends the group of pointer events; a compositor may hold the motion back until the frame
      // arrives.
      zwlr_virtual_pointer_v1_frame(pointer_);
    }
    // Requests sit in a client-side buffer until flushed, and nothing later in this call would
    // send them.
    wl_display_flush(display_);
    // Whatever the compositor said meanwhile (delete_id, errors) is read without waiting.
    if (wl_display_prepare_read(display_) == 0) {
      pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
      if (::poll(&pfd, 1, 0) > 0) {
        wl_display_read_events(display_);
      } else {
        // A successful prepare_read must be paired with a read or a cancel, or the read intent
        // stays registered on the display.
        wl_display_cancel_read(display_);
      }
    }
    // Also needed when prepare_read fails: that means events are already queued, and clearing them
    // lets the next move read the socket again.
    wl_display_dispatch_pending(display_);
  }

 private:
  // Keeps the low 32 bits of the steady clock, so the value wraps after about 49.7 days; the
  // clock's starting point is arbitrary.
  static std::uint32_t now_ms() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  bool kwin_;
  wl_display* display_;
  Globals globals_;
  // Stays null in KWin mode, where moves go through the fake_input global instead.
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
};

// --- GNOME: a RemoteDesktop session of its own through the portal, then one method call a move

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktop = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus returns a negative errno on failure, so -2 reads "No such file or directory"; zero and
// positive results pass.
void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// Opens the session in the order the portal requires: create it, select devices and sources, then
// start it. Screen sources are selected although no picture is read, because an absolute motion is
// addressed to a stream.
class PortalPointer : public Pointer {
 public:
  PortalPointer() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) throw std::runtime_error("DBUS_SESSION_BUS_ADDRESS is not set");
    sd_bus* bus = nullptr;
    check(sd_bus_new(&bus), "sd_bus_new");
    // Owned from here on, so a throw further down still closes the connection.
    bus_.reset(bus);
    check(sd_bus_set_address(bus, address), "sd_bus_set_address");
    // Makes sd_bus_start perform the bus's Hello exchange, which assigns the unique name read
    // below.
    check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus), "sd_bus_start");
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus, &unique), "sd_bus_get_unique_name");
    // The portal puts the caller's name into request paths without the colon and with dots
    // replaced: ":1.42" becomes "1_42".
    sender_ = std::string(unique + 1);
    for (char& c : sender_) {
      if (c == '.') c = '_';
    }
    Message created = request(kRemoteDesktop, "CreateSession", [](sd_bus_message* m) {
      return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", "bench");
    });
    session_ = read_session_handle(created.get());
    request(kRemoteDesktop, "SelectDevices",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "{sv}", "types", "u", 3u); });
    request(kScreenCast, "SelectSources", [](sd_bus_message* m) {
      const int r = sd_bus_message_append(m, "{sv}", "types", "u", 1u);
      return r < 0 ? r : sd_bus_message_append(m, "{sv}", "multiple", "b", 1);
    });
    Message started = request(kRemoteDesktop, "Start", nullptr);
    // The order of the nodes matters: a command's stream field is an index into this list.
    nodes_ = read_stream_nodes(started.get());
    if (nodes_.empty()) throw std::runtime_error("Start granted no streams");
  }

  void move(const ReferenceCommand& command) override {
    // An index past the granted streams is ignored; with two nodes, 0 and 1 are sent and 2 is
    // dropped.
    if (command.stream >= nodes_.size()) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Blocks until the portal replies, so a move includes a D-Bus round trip. A failure is printed
    // and the client carries on with the next command.
    const int r = sd_bus_call_method(
        bus_.get(), kPortal, kDesktop, kRemoteDesktop, "NotifyPointerMotionAbsolute", &error,
        nullptr, "oa{sv}udd", session_.c_str(), 0u, nodes_[command.stream], command.x, command.y);
    if (r < 0) std::fprintf(stderr, "NotifyPointerMotionAbsolute: %s\n", error.message);
    sd_bus_error_free(&error);
  }

 private:
  // A portal request: the call answers with a Request object, whose Response signal carries the
  // results; the match is in place before the call, as the portal asks.
  template <class Append>
  Message request(const char* interface, const char* method, Append append_options) {
    // The counter gives each request its own path: CreateSession uses b1 and Start, the fourth,
    // b4, as in /org/freedesktop/portal/desktop/request/1_42/b4.
    const std::string token = "b" + std::to_string(++requests_);
    const std::string path = std::string(kDesktop) + "/request/" + sender_ + "/" + token;
    Message response;
    const std::string match =
        "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path +
        "'";
    sd_bus_slot* slot = nullptr;
    check(sd_bus_add_match(
              bus_.get(), &slot, match.c_str(),
              [](sd_bus_message* m, void* out, sd_bus_error*) {
                // The message is only borrowed during the callback, so a reference is taken to
                // keep it for the caller.
                static_cast<Message*>(out)->reset(sd_bus_message_ref(m));
                return 0;
              },
              &response),
          "sd_bus_add_match");
    sd_bus_message* call = nullptr;
    check(sd_bus_message_new_method_call(bus_.get(), &call, kPortal, kDesktop, interface, method),
          "new call");
    Message owned(call);
    // Arguments go in signature order: session, then the parent window for Start, then options.
    // CreateSession has no session to pass yet.
    if (std::string_view(method) != "CreateSession") {
      check(sd_bus_message_append(call, "o", session_.c_str()), "append session");
    }
    if (std::string_view(method) == "Start") check(sd_bus_message_append(call, "s", ""), "parent");
    check(sd_bus_message_open_container(call, 'a', "{sv}"), "open options");
    // Makes the portal use the request path that the match above already listens on.
    check(sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str()), "token");
    // Start passes nullptr, which cannot be called, so the branch has to vanish at compile time.
    if constexpr (!std::is_same_v<Append, std::nullptr_t>) check(append_options(call), "options");
    check(sd_bus_message_close_container(call), "close options");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The timeout is in microseconds, 30 s here. A Response that arrives during this call stays
    // queued for the loop below.
    const int r = sd_bus_call(bus_.get(), call, 30'000'000, &error, &reply);
    Message owned_reply(reply);
    // Copied before the error is freed, since the message belongs to it.
    const std::string why = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    if (r < 0) throw std::runtime_error(std::string(method) + " failed: " + why);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!response && std::chrono::steady_clock::now() < end) {
      // A positive result means something was processed and more may be queued, so waiting is
      // skipped; otherwise the wait lasts at most 50 ms before the deadline is checked again.
      if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
      sd_bus_wait(bus_.get(), 50'000);
    }
    // Removes the match, so that no later signal writes into the local `response`.
    sd_bus_slot_unref(slot);
    if (!response) throw std::runtime_error(std::string(method) + ": no Response");
    std::uint32_t code = 99;
    // Also moves the read position past the code to the results dictionary, where enter_result
    // expects to start.
    check(sd_bus_message_read(response.get(), "u", &code), "read response");
    if (code != 0) throw std::runtime_error(std::string(method) + " was refused");
    return response;
  }

  // Skips to the results entry named `key` and enters its variant; false when there is none.
  static bool enter_result(sd_bus_message* m, const char* key, const char* type) {
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter results");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      check(sd_bus_message_read(m, "s", &name), "read key");
      if (std::string_view(name) == key) {
        check(sd_bus_message_enter_container(m, 'v', type), "enter variant");
        // Leaves the array, entry and variant open with the read position on the value, so a
        // response is good for one lookup.
        return true;
      }
      check(sd_bus_message_skip(m, "v"), "skip");
      check(sd_bus_message_exit_container(m), "exit entry");
    }
    return false;
  }

  static std::string read_session_handle(sd_bus_message* m) {
    if (!enter_result(m, "session_handle", "s")) throw std::runtime_error("no session_handle");
    const char* handle = nullptr;
    check(sd_bus_message_read(m, "s", &handle), "read session_handle");
    // The handle points into the message; returning a std::string copies it before the message is
    // released.
    return handle;
  }

  static std::vector<std::uint32_t> read_stream_nodes(sd_bus_message* m) {
    std::vector<std::uint32_t> nodes;
    if (!enter_result(m, "streams", "a(ua{sv})")) return nodes;
    check(sd_bus_message_enter_container(m, 'a', "(ua{sv})"), "enter streams");
    while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
      std::uint32_t node = 0;
      check(sd_bus_message_read(m, "u", &node), "read node");
      // A container can be left only once its contents are consumed, so the unused properties are
      // skipped first.
      check(sd_bus_message_skip(m, "a{sv}"), "skip properties");
      check(sd_bus_message_exit_container(m), "exit stream");
      nodes.push_back(node);
    }
    return nodes;
  }

  std::unique_ptr<sd_bus, BusUnref> bus_;
  std::string sender_;
  std::string session_;
  std::vector<std::uint32_t> nodes_;
  unsigned requests_ = 0;
};

std::unique_ptr<Pointer> open_pointer(std::string_view kind) {
  if (kind == "wlroots") return std::make_unique<WaylandPointer>(false);
  if (kind == "kwin") return std::make_unique<WaylandPointer>(true);
  if (kind == "portal") return std::make_unique<PortalPointer>();
  throw std::runtime_error("unknown kind " + std::string(kind));
}

}  // namespace

// Exits with 2 on wrong usage, 1 when the pointer cannot be opened, and 0 once the command loop
// ends.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s wlroots|kwin|portal\n", argv[0]);
    return 2;
  }
  std::unique_ptr<Pointer> pointer;
  try {
    pointer = open_pointer(argv[1]);
  } catch (const std::exception& e) {
    answer(std::string("error: ") + e.what());
    return 1;
  }
  answer("ready");
  for (;;) {
    ReferenceCommand command{};
    const ssize_t got = ::read(kCommandFd, &command, sizeof command);
    // A closed peer, a read error or a datagram of too few bytes ends the client just as a quit
    // does; any other op is treated as a move.
    if (got != static_cast<ssize_t>(sizeof command) || command.op == ReferenceCommand::kQuit) {
      return 0;
    }
    pointer->move(command);
  }
}
