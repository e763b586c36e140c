// The portal backend's pure parts: the object paths of the request pattern, the option
// dictionaries, where a point lands on the screen-cast streams, and the restore token's file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "backends/portal/portal_request.h"
#include "backends/portal/restore_token_store.h"
#include "backends/portal/stream_layout.h"

namespace {

namespace fs = std::filesystem;

TEST(PortalRequest, PathsArePredictedFromTheUniqueNameAndTheToken) {
  const struct {
    const char* unique_name;
    const char* token;
    const char* request;
  } cases[] = {
      {":1.42", "qrs_start_3", "/org/freedesktop/portal/desktop/request/1_42/qrs_start_3"},
      {":1.2.3", "t", "/org/freedesktop/portal/desktop/request/1_2_3/t"},
      {"1.7", "t", "/org/freedesktop/portal/desktop/request/1_7/t"},  // no ':' to drop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unique_name);
    EXPECT_EQ(portal::request_path(c.unique_name, c.token), c.request);
  }
  EXPECT_EQ(portal::session_path(":1.42", "qrs_session_1"),
            "/org/freedesktop/portal/desktop/session/1_42/qrs_session_1");
}

TEST(PortalRequest, TokensAreUniqueValidPathElements) {
  const std::regex element("[A-Za-z0-9_]+");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = portal::next_token(i % 2 == 0 ? "start" : "devices");
    EXPECT_TRUE(std::regex_match(token, element)) << token;
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
}

TEST(PortalRequest, OptionDictionaries) {
  using portal::Options;
  const std::string token = "tok";
  EXPECT_EQ(portal::create_session_options(token, "sess"),
            (Options{{"handle_token", std::string("tok")},
                     {"session_handle_token", std::string("sess")}}));
  EXPECT_EQ(portal::select_sources_options(token), (Options{{"handle_token", std::string("tok")},
                                                            {"types", std::uint32_t{1}},
                                                            {"multiple", true}}));
  EXPECT_EQ(portal::start_options(token), (Options{{"handle_token", std::string("tok")}}));

  // Keyboard | pointer always; persistence only where the portal knows it (version 2), and the
  // kept grant only when there is one.
  const Options devices{{"handle_token", std::string("tok")}, {"types", std::uint32_t{3}}};
  Options persisted = devices;
  persisted.emplace_back("persist_mode", std::uint32_t{2});
  Options restored = persisted;
  restored.emplace_back("restore_token", std::string("abc-123"));
  const struct {
    const char* name;
    std::uint32_t version;
    std::optional<std::string> kept;
    Options expected;
  } cases[] = {
      {"version 1 ignores a kept token", 1, "abc-123", devices},
      {"version 2 without a kept token", 2, std::nullopt, persisted},
      {"version 2 with an empty token", 2, "", persisted},
      {"version 2 restores", 2, "abc-123", restored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portal::select_devices_options(token, c.version, c.kept), c.expected);
  }
}

// Start's devices: only keyboard and pointer together are the grant asked for; GNOME's dialog
// with its switch off answers 0.
TEST(PortalRequest, DevicesMissingFromAGrantAreNamed) {
  const struct {
    std::uint32_t devices;
    const char* missing;
  } cases[] = {{3, ""},
               {7, ""},
               {1, "pointer"},
               {2, "keyboard"},
               {0, "keyboard and pointer"},
               {4, "keyboard and pointer"}};  // 4: touchscreen
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    EXPECT_EQ(portal::missing_devices(c.devices), c.missing);
  }
}

// What a refused Notify call says about the session: only errors that say the streams or the
// devices are gone end a grant; a slow or refusing portal does not.
TEST(PortalRequest, ErrorsThatSayTheSessionIsGone) {
  using portal::SessionLoss;
  const struct {
    const char* name;
    const char* message;
    SessionLoss loss;
  } cases[] = {
      {"org.freedesktop.DBus.Error.Failed", "Unknown stream", SessionLoss::Streams},
      {"org.freedesktop.DBus.Error.AccessDenied", "Unknown stream 57", SessionLoss::Streams},
      {"org.freedesktop.DBus.Error.UnknownMethod",
       "No such interface \u201corg.gnome.Mutter.RemoteDesktop.Session\u201d",
       SessionLoss::Devices},
      {"org.freedesktop.DBus.Error.UnknownObject", "", SessionLoss::Devices},
      {"org.freedesktop.DBus.Error.AccessDenied", "Invalid session", SessionLoss::Devices},
      {"org.freedesktop.DBus.Error.Failed",
       "No such interface 'org.gnome.Mutter.RemoteDesktop.Session' on object at path /x",
       SessionLoss::Devices},
      {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", SessionLoss::None},
      {"org.freedesktop.DBus.Error.AccessDenied", "Session is not allowed to call Notify methods",
       SessionLoss::None},
      {"", "", SessionLoss::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.message);
    EXPECT_EQ(portal::loss_in_error(c.name, c.message), c.loss);
  }
}

TEST(StreamLayout, TheBoxSpansEveryStreamWithAnArea) {
  const PortalStream left{10, -1280, 0, 1280, 720};
  const PortalStream right{11, 0, 0, 1920, 1080};
  const PortalStream empty{12, 5000, 5000, 0, 100};
  const PortalStream streams[] = {left, right, empty};
  const auto box = streams_box(streams);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->x, -1280);
  EXPECT_EQ(box->y, 0);
  EXPECT_EQ(box->width, 3200u);
  EXPECT_EQ(box->height, 1080u);
  EXPECT_FALSE(streams_box(std::span<const PortalStream>{}));
  const PortalStream only_empty[] = {empty};
  EXPECT_FALSE(streams_box(only_empty));
  EXPECT_FALSE(place_on_streams(only_empty, 0, 0));
}

TEST(StreamLayout, APointGoesToTheStreamHoldingItElseTheNearestClamped) {
  // Two monitors side by side, the second lower and smaller: an L with a gap under the first.
  const PortalStream a{1, 0, 0, 1280, 720};
  const PortalStream b{2, 1280, 200, 800, 600};
  const PortalStream streams[] = {a, b};
  const struct {
    const char* name;
    long long gx, gy;
    StreamPoint expected;
  } cases[] = {
      {"inside the first", 640, 360, {1, 640, 360}},
      {"inside the second, in its own coordinates", 1300, 250, {2, 20, 50}},
      {"a shared edge belongs to the stream that starts there", 1280, 300, {2, 0, 100}},
      {"the box's far corner is the last pixel of the last stream", 2080, 800, {2, 799, 599}},
      {"above the second, next to the first: the first is nearer", 1281, 10, {1, 1279, 10}},
      {"in the gap under the first", 100, 790, {1, 100, 719}},
      {"the origin", 0, 0, {1, 0, 0}},
      {"far outside, clamped", -5000, 5000, {1, 0, 719}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = place_on_streams(streams, c.gx, c.gy);
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, c.expected);
  }
}

class RestoreTokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qrs-token-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned mode(const fs::path& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  fs::path root_;
};

TEST_F(RestoreTokenFile, SavedPrivatelyLoadedBackReplacedAndForgotten) {
  const RestoreTokenStore store(root_ / "state" / "quorvane-rc-stub");
  EXPECT_FALSE(store.load());
  ASSERT_TRUE(store.save("0b5c2a7e-token"));
  EXPECT_EQ(store.load(), std::optional<std::string>("0b5c2a7e-token"));
  EXPECT_EQ(mode(root_ / "state" / "quorvane-rc-stub"), 0700u);
  EXPECT_EQ(mode(store.file()), 0600u);
  ASSERT_TRUE(store.save("second"));
  EXPECT_EQ(store.load(), std::optional<std::string>("second"));
  // Nothing but the token is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "state" / "quorvane-rc-stub"),
                          fs::directory_iterator()),
            1);
  store.forget();
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.save("has space"));
  EXPECT_FALSE(store.save(""));
  EXPECT_FALSE(store.save(std::string(RestoreTokenStore::kMaxTokenSize + 1, 'a')));
}

TEST_F(RestoreTokenFile, LinksAndForeignContentAreNeverFollowedOrTrusted) {
  const fs::path dir = root_ / "quorvane-rc-stub";
  const RestoreTokenStore store(dir);
  const fs::path elsewhere = root_ / "elsewhere";
  std::ofstream(elsewhere) << "planted\n";

  // A link in place of the token file: not read, and a save replaces the link, not its target.
  fs::create_directory(dir);
  fs::create_symlink(elsewhere, store.file());
  EXPECT_FALSE(store.load());
  ASSERT_TRUE(store.save("mine"));
  EXPECT_FALSE(fs::is_symlink(store.file()));
  EXPECT_EQ(store.load(), std::optional<std::string>("mine"));
  std::string planted;
  std::getline(std::ifstream(elsewhere), planted);
  EXPECT_EQ(planted, "planted");

  // Content no portal would have given: not a token.
  for (const std::string& content : {std::string("two\nlines\n"), std::string("\x01\x02"),
                                     std::string(RestoreTokenStore::kMaxTokenSize + 10, 'x')}) {
    std::ofstream(store.file(), std::ios::trunc) << content;
    EXPECT_FALSE(store.load()) << content.size();
  }

  // A link in place of the directory: refused, nothing written through it.
  const fs::path target = root_ / "target";
  fs::create_directory(target);
  const RestoreTokenStore linked(root_ / "linked");
  fs::create_directory_symlink(target, root_ / "linked");
  EXPECT_FALSE(linked.save("token"));
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
