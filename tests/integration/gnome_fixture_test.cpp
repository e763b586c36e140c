// The GNOME session fixture itself, driven through the portal stand-in by a plain D-Bus client:
// what the portal backend's tests stand on must deliver real events to a real client of mutter.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wayland/headless_mutter.h"
#include "wayland/wayland_observer.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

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

struct Stream {
  std::uint32_t node = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// What Start (or any request) answered.
struct Response {
  std::uint32_t code = 99;
  std::string session_handle;
  std::optional<std::uint32_t> devices;
  std::vector<Stream> streams;
  std::string restore_token;
};

void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// One portal client connection, as an application holds it: the session is bound to it.
class PortalClient {
 public:
  explicit PortalClient(const std::string& address) {
    sd_bus* bus = nullptr;
    check(sd_bus_new(&bus), "sd_bus_new");
    bus_.reset(bus);
    check(sd_bus_set_address(bus, address.c_str()), "sd_bus_set_address");
    check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus), "sd_bus_start");
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus, &unique), "sd_bus_get_unique_name");
    sender_ = std::string(unique + 1);
    for (char& c : sender_) {
      if (c == '.') c = '_';
    }
    check(sd_bus_add_match(bus, nullptr,
                           "type='signal',interface='org.freedesktop.portal.Session',"
                           "member='Closed'",
                           &PortalClient::on_closed, this),
          "sd_bus_add_match");
  }

  // CreateSession, SelectDevices (keyboard and pointer), SelectSources (every monitor), Start.
  Response start_session(std::uint32_t persist_mode = 0, const std::string& restore_token = {}) {
    Response created = request(kRemoteDesktop, "CreateSession", [](sd_bus_message* m) {
      return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", "qrs");
    });
    if (created.code != 0) return created;
    session_ = created.session_handle;
    Response selected = request(kRemoteDesktop, "SelectDevices", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "{sv}", "types", "u", 3u);
      if (r >= 0 && persist_mode != 0) {
        r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", persist_mode);
      }
      if (r >= 0 && !restore_token.empty()) {
        r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restore_token.c_str());
      }
      return r;
    });
    if (selected.code != 0) return selected;
    Response sources = request(kScreenCast, "SelectSources", [](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "{sv}", "types", "u", 1u);
      return r < 0 ? r : sd_bus_message_append(m, "{sv}", "multiple", "b", 1);
    });
    if (sources.code != 0) return sources;
    return request(kRemoteDesktop, "Start", nullptr);
  }

  // A Notify* call on the session; the error's name, or empty on success.
  template <class... Args>
  std::string notify(const char* method, const char* signature, Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string types = std::string("oa{sv}") + signature;
    const int r = sd_bus_call_method(bus_.get(), kPortal, kDesktop, kRemoteDesktop, method, &error,
                                     nullptr, types.c_str(), session_.c_str(), 0, args...);
    std::string name = r < 0 ? (error.name != nullptr ? error.name : "failed") : "";
    sd_bus_error_free(&error);
    return name;
  }

  /// Whether the portal's Session.Closed arrived, processing the connection until `deadline`.
  bool wait_closed(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
      sd_bus_wait(bus_.get(), 50'000);
    }
    return closed_;
  }

 private:
  template <class Append>
  Response request(const char* interface, const char* method, Append append_options) {
    const std::string token = "t" + std::to_string(++requests_);
    const std::string path = std::string(kDesktop) + "/request/" + sender_ + "/" + token;
    // Subscribed before the call, as the portal's Request pattern asks.
    Message response;
    const std::string match =
        "type='signal',interface='org.freedesktop.portal.Request',"
        "member='Response',path='" +
        path + "'";
    sd_bus_slot* slot = nullptr;
    check(sd_bus_add_match(
              bus_.get(), &slot, match.c_str(),
              [](sd_bus_message* m, void* out, sd_bus_error*) {
                static_cast<Message*>(out)->reset(sd_bus_message_ref(m));
                return 0;
              },
              &response),
          "sd_bus_add_match");
    sd_bus_message* call = nullptr;
    check(sd_bus_message_new_method_call(bus_.get(), &call, kPortal, kDesktop, interface, method),
          "new call");
    Message owned(call);
    if (std::string_view(method) != "CreateSession") {
      check(sd_bus_message_append(call, "o", session_.c_str()), "append session");
    }
    if (std::string_view(method) == "Start") check(sd_bus_message_append(call, "s", ""), "parent");
    check(sd_bus_message_open_container(call, 'a', "{sv}"), "open options");
    check(sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str()), "token");
    if constexpr (!std::is_same_v<Append, std::nullptr_t>) {
      check(append_options(call), "options");
    }
    check(sd_bus_message_close_container(call), "close options");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus_.get(), call, 30'000'000, &error, &reply);
    Message owned_reply(reply);
    const std::string message = error.message != nullptr ? error.message : "";
    sd_bus_error_free(&error);
    if (r < 0) {
      sd_bus_slot_unref(slot);
      throw std::runtime_error(std::string(method) + " failed: " + message);
    }
    const char* handle = nullptr;
    check(sd_bus_message_read(reply, "o", &handle), "read handle");
    EXPECT_EQ(handle, path);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!response && std::chrono::steady_clock::now() < end) {
      if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
      sd_bus_wait(bus_.get(), 50'000);
    }
    sd_bus_slot_unref(slot);
    if (!response) throw std::runtime_error(std::string(method) + ": no Response");
    return parse(response.get());
  }

  static Response parse(sd_bus_message* m) {
    Response out;
    check(sd_bus_message_read(m, "u", &out.code), "read response");
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter results");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      check(sd_bus_message_read(m, "s", &key), "read key");
      const std::string name = key;
      if (name == "session_handle" || name == "restore_token") {
        const char* value = nullptr;
        check(sd_bus_message_read(m, "v", "s", &value), "read string");
        (name == "session_handle" ? out.session_handle : out.restore_token) = value;
      } else if (name == "devices") {
        std::uint32_t devices = 0;
        check(sd_bus_message_read(m, "v", "u", &devices), "read devices");
        out.devices = devices;
      } else if (name == "streams") {
        check(sd_bus_message_enter_container(m, 'v', "a(ua{sv})"), "enter streams");
        check(sd_bus_message_enter_container(m, 'a', "(ua{sv})"), "enter array");
        while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
          Stream stream;
          check(sd_bus_message_read(m, "u", &stream.node), "read node");
          check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter properties");
          while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* property = nullptr;
            check(sd_bus_message_read(m, "s", &property), "read property");
            if (std::string_view(property) == "position") {
              check(sd_bus_message_read(m, "v", "(ii)", &stream.x, &stream.y), "position");
            } else if (std::string_view(property) == "size") {
              check(sd_bus_message_read(m, "v", "(ii)", &stream.width, &stream.height), "size");
            } else {
              check(sd_bus_message_skip(m, "v"), "skip");
            }
            check(sd_bus_message_exit_container(m), "exit entry");
          }
          check(sd_bus_message_exit_container(m), "exit properties");
          check(sd_bus_message_exit_container(m), "exit stream");
          out.streams.push_back(stream);
        }
        check(sd_bus_message_exit_container(m), "exit array");
        check(sd_bus_message_exit_container(m), "exit variant");
      } else {
        check(sd_bus_message_skip(m, "v"), "skip");
      }
      check(sd_bus_message_exit_container(m), "exit entry");
    }
    return out;
  }

  static int on_closed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* client = static_cast<PortalClient*>(self);
    if (client->session_ == sd_bus_message_get_path(m)) client->closed_ = true;
    return 0;
  }

  std::unique_ptr<sd_bus, BusUnref> bus_;
  std::string sender_;
  std::string session_;
  unsigned requests_ = 0;
  bool closed_ = false;
};

bool pointer_at(const WaylandObserver& observer, const std::string& output, double x, double y) {
  const auto spot = observer.pointer();
  return spot && spot->output == output && spot->x == x && spot->y == y;
}

std::string spot_text(const WaylandObserver& observer) {
  const auto spot = observer.pointer();
  if (!spot) return "the pointer entered no surface";
  return "the pointer is on " + spot->output + " at " + std::to_string(spot->x) + ", " +
         std::to_string(spot->y);
}

TEST(GnomeFixture, PortalSessionDrivesPointerButtonsWheelAndKeysOnMutter) {
  const auto started = std::chrono::steady_clock::now();
  HeadlessMutter session;
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  const auto ready = std::chrono::steady_clock::now();
  std::cout << "[ measure  ] fixture and observer up in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ready - started).count()
            << " ms\n";

  PortalClient client(session.bus_address());
  const Response response = client.start_session();
  ASSERT_EQ(response.code, 0u) << session.logs();
  EXPECT_EQ(response.devices, 3u);
  ASSERT_EQ(response.streams.size(), 2u);
  const auto& [first, second] = std::pair{response.streams[0], response.streams[1]};
  EXPECT_EQ((std::array{first.x, first.y, first.width, first.height}),
            HeadlessMutter::kFirstMonitor);
  EXPECT_EQ((std::array{second.x, second.y, second.width, second.height}),
            HeadlessMutter::kSecondMonitor);
  EXPECT_EQ(session.portal_counts().sessions, 1u);

  // An absolute motion sent until the observer sees the pointer there: mutter drops what comes
  // right after Start, and the second output's window may take its place a moment after the
  // first one's (on a loaded machine a motion onto it came before and entered no surface).
  const auto move_until_seen = [&](const Stream& stream, const std::string& output, double x,
                                   double y) {
    return observer.wait_until(
        [&] {
          EXPECT_EQ(client.notify("NotifyPointerMotionAbsolute", "udd", stream.node, x, y), "");
          return pointer_at(observer, output, x, y);
        },
        10s);
  };
  EXPECT_TRUE(move_until_seen(first, "Meta-0", 640, 360)) << spot_text(observer) << session.logs();
  EXPECT_TRUE(move_until_seen(second, "Meta-1", 100, 700)) << spot_text(observer);

  ASSERT_EQ(client.notify("NotifyPointerButton", "iu", 272, 1u), "");
  ASSERT_EQ(client.notify("NotifyPointerButton", "iu", 272, 0u), "");
  ASSERT_EQ(client.notify("NotifyPointerAxisDiscrete", "ui", 0u, 1), "");
  EXPECT_TRUE(observer.wait_until([&] { return !observer.events_starting("scroll").empty(); }));
  EXPECT_EQ(observer.events_starting("button"),
            (std::vector<std::string>{"button 272 down", "button 272 up"}));
  EXPECT_EQ(observer.events_starting("scroll"), std::vector<std::string>{"scroll vertical 1"});

  // mutter's seat has no keyboard before the first key event, and that event reaches no client:
  // a lone Shift is repeated until the observer holds a keyboard with a keymap.
  EXPECT_FALSE(observer.has_pointer_and_keyboard());
  ASSERT_TRUE(observer.wait_until(
      [&] {
        EXPECT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 42, 1u), "");
        EXPECT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 42, 0u), "");
        return observer.has_pointer_and_keyboard();
      },
      10s));
  // Shift+a, then b.
  for (const auto& [code, state] : std::vector<std::pair<int, unsigned>>{
           {42, 1}, {30, 1}, {30, 0}, {42, 0}, {48, 1}, {48, 0}}) {
    ASSERT_EQ(client.notify("NotifyKeyboardKeycode", "iu", code, state), "");
  }
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "Ab"; })) << observer.typed();
  // "b" is typed at its press; its release may still be on the way.
  EXPECT_TRUE(observer.wait_until([&] { return observer.keys_down() == 0; }));

  // What the stand-in refuses, as the portal does: a stream it did not hand out.
  EXPECT_EQ(client.notify("NotifyPointerMotionAbsolute", "udd", 4242u, 1.0, 1.0),
            "org.freedesktop.DBus.Error.AccessDenied");
  std::cout << "[ measure  ] session, events and checks took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - ready)
                   .count()
            << " ms\n";
}

TEST(GnomeFixture, RefusedConsentAndRevokedSessionEndTheSession) {
  HeadlessMutter session({.refuse = true});
  {
    PortalClient client(session.bus_address());
    const Response refused = client.start_session();
    EXPECT_EQ(refused.code, 1u);
    EXPECT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 30, 1u),
              "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(session.portal_counts().sessions, 0u);
    EXPECT_EQ(session.portal_counts().prompts, 1u);
  }

  session.refuse_consent(false);
  PortalClient client(session.bus_address());
  ASSERT_EQ(client.start_session().code, 0u) << session.logs();
  EXPECT_EQ(session.revoke(), 1u);
  EXPECT_TRUE(client.wait_closed(10s));
  EXPECT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 30, 1u),
            "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(session.portal_counts().sessions, 0u);
}

TEST(GnomeFixture, VersionTwoRestoreTokenStartsWithoutAskingOnce) {
  HeadlessMutter session({.portal_version = 2});
  std::string token;
  {
    PortalClient client(session.bus_address());
    const Response first = client.start_session(/*persist_mode=*/2);
    ASSERT_EQ(first.code, 0u) << session.logs();
    token = first.restore_token;
    ASSERT_FALSE(token.empty());
  }
  session.refuse_consent(true);  // a dialog now would refuse; the token must not need one
  PortalClient client(session.bus_address());
  const Response restored = client.start_session(2, token);
  EXPECT_EQ(restored.code, 0u);
  EXPECT_NE(restored.restore_token, token);  // a token serves once
  EXPECT_EQ(session.portal_counts().prompts, 1u);

  PortalClient again(session.bus_address());
  EXPECT_EQ(again.start_session(2, token).code, 1u);  // the used token is stale: asked, refused
}

// The clipboard scenario's ground: Xwayland's CLIPBOARD through the display env() names, while
// keys still reach the Wayland client.
TEST(GnomeFixture, XwaylandClipboardBesideWaylandKeys) {
  HeadlessMutter session({.xwayland = true});
  ASSERT_FALSE(session.x_display().empty());
  const EnvChanges env = session.env();
  EXPECT_EQ(env.at("DISPLAY"), session.x_display());

  // An X client owns CLIPBOARD (in the foreground, so that the test ends it); another reads it.
  const std::string text = "Grüße über Xwayland";
  const std::string file = ::testing::TempDir() + "/gnome-clipboard.txt";
  std::ofstream(file) << text;
  auto owner = Process::spawn("/usr/bin/xclip", {"-selection", "clipboard", "-quiet", file}, env);
  std::string pasted;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (pasted != text && std::chrono::steady_clock::now() < end) {
    pasted =
        run("/usr/bin/xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, env, 5s).out;
  }
  EXPECT_EQ(pasted, text) << owner->err();

  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  PortalClient client(session.bus_address());
  ASSERT_EQ(client.start_session().code, 0u) << session.logs();
  // Like the keyboard, the seat's pointer appears at the first pointer event; here only keys come.
  ASSERT_TRUE(observer.wait_until(
      [&] {
        EXPECT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 42, 1u), "");
        EXPECT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 42, 0u), "");
        return observer.keymaps_seen() > 0;
      },
      10s));
  ASSERT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 21, 1u), "");
  ASSERT_EQ(client.notify("NotifyKeyboardKeycode", "iu", 21, 0u), "");
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "y"; })) << observer.typed();
}

}  // namespace
}  // namespace testing_support
