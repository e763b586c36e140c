// The clipboard through the desktop injector on a real X server: its construction, every failed
// read as the empty text, a server gone, and a slow read that holds up other clipboard calls but
// not the pointer.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backends/x11/desktop_injector.h"
#include "backends/x11/x11_clipboard.h"
#include "backends/x11/x11_error_handlers.h"
#include "captured_stdout.h"
#include "clipboard_fixture.h"
#include "support/desktop_fixture.h"
#include "support/desktop_loop_driver.h"
#include "support/fake_clipboard_peer.h"
#include "support/process.h"
#include "support/x_observer.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using captured_output::CapturedStdout;
using captured_output::count;
using clipboard_test::ClipboardTest;
using clipboard_test::install_logging_once;
using clipboard_test::Xclip;

class InjectorClipboard : public DesktopFixture {
 protected:
  void SetUp() override {
    install_logging_once();
    DesktopFixture::SetUp();
    xclip_ = std::make_unique<Xclip>(xvfb_->display());
  }
  void TearDown() override {
    DesktopFixture::TearDown();
    xclip_.reset();
  }

  RunResult paste() { return xclip_->paste(); }
  std::unique_ptr<Process> copy_elsewhere(const std::string& bytes,
                                          const std::string& target = "") {
    return xclip_->copy_elsewhere(bytes, target);
  }

  std::unique_ptr<Xclip> xclip_;
};

/// The real clipboard, saying when a read has begun: the injector's clipboard lock is then held.
class ReadSignallingClipboard final : public ClipboardLayer {
 public:
  ReadSignallingClipboard(X11Clipboard clipboard, std::binary_semaphore& reading)
      : clipboard_(std::move(clipboard)), reading_(reading) {}
  Result<void> set_text(std::string_view utf8) override { return clipboard_.set_text(utf8); }
  Result<std::string> get_text() override {
    reading_.release();
    return clipboard_.get_text();
  }

 private:
  X11Clipboard clipboard_;
  std::binary_semaphore& reading_;
};

// The input layer gets the X server's last free client slot and the clipboard finds none.
TEST_F(ClipboardTest, InjectorFailsToBuildWhenTheClipboardCannotConnect) {
  install_x_error_handlers();
  std::vector<xcb_connection_t*> crowd;
  for (;;) {
    xcb_connection_t* c = xcb_connect(xvfb_.display().c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0 || crowd.size() > 1000) {
      xcb_disconnect(c);
      break;
    }
    crowd.push_back(c);
  }
  ASSERT_FALSE(crowd.empty());
  xcb_disconnect(crowd.back());
  crowd.pop_back();

  // The server frees the slot once it has seen the disconnection; until then the input layer
  // is the one refused, and the attempt is repeated.
  Result<std::shared_ptr<Injector>> made = fail("not tried");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    made = make_desktop_injector();
    if (made || made.error().message != "failed to initialise xdo (is the display available?)") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  for (xcb_connection_t* c : crowd) xcb_disconnect(c);

  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "failed to initialise clipboard");
  ASSERT_TRUE(made.error().cause);
  EXPECT_EQ(made.error().cause->message, "cannot open the X display");
}

TEST_F(InjectorClipboard, SetsAndGetsTextAndReadsEveryFailureAsEmpty) {
  const std::string text = "Grüße — 世界 🎉";
  CapturedStdout log;
  ASSERT_TRUE(injector_->clip_set_text(""));
  EXPECT_EQ(injector_->clip_get_text().value_or("error"), "");
  ASSERT_TRUE(injector_->clip_set_text(text));
  EXPECT_EQ(paste().out, text);
  EXPECT_EQ(injector_->clip_get_text().value_or("error"), text);
  {
    const auto image = copy_elsewhere(std::string("\x89PNG\r\n\x1a\n\xff", 9), "image/png");
    const auto got = injector_->clip_get_text();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "");
  }
  // xclip has gone: nobody owns the clipboard now.
  const auto got = injector_->clip_get_text();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "");

  const std::string lines = log.text();
  EXPECT_EQ(count(lines, "clipboard set len=0\n"), 1u) << lines;
  EXPECT_EQ(count(lines, "clipboard set len=" + std::to_string(text.size()) + "\n"), 1u) << lines;
  EXPECT_EQ(
      count(lines, "clipboard get_text \u2014 returning empty error=the clipboard holds no text\n"),
      1u)
      << lines;
  EXPECT_EQ(
      count(lines, "clipboard get_text \u2014 returning empty error=nobody owns the clipboard\n"),
      1u)
      << lines;
}

// A read cut off by its deadline reads as the empty text, with the line of every failed read, and
// the clipboard lock is free again for the next call.
TEST_F(InjectorClipboard, ATricklingOwnerReadsAsEmptyOnceTheReadsTimeIsUp) {
  injector_.reset();
  auto layer = open_xdo_input();
  ASSERT_TRUE(layer) << layer.error().message;
  auto clipboard = X11Clipboard::open(500ms);
  ASSERT_TRUE(clipboard) << clipboard.error().message;
  injector_ = make_desktop_injector(std::move(*layer),
                                    std::make_unique<X11Clipboard>(std::move(*clipboard)));
  auto owner = std::make_unique<FakeClipboardOwner>(
      xvfb_->display(), FakeClipboardOwner::Script{16, SIZE_MAX, 20ms, 0});

  CapturedStdout log;
  auto read = std::async(std::launch::async, [&] { return injector_->clip_get_text(); });
  if (read.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the read did not end";
    owner.reset();  // the read ends once its owner is gone
  }
  const auto text = read.get();
  EXPECT_GT(owner ? owner->bytes_sent() : 0, 0u);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "");
  ASSERT_TRUE(injector_->clip_set_text("after"));
  EXPECT_EQ(paste().out, "after");
  EXPECT_EQ(count(log.text(),
                  "clipboard get_text \u2014 returning empty error=the clipboard owner did not "
                  "finish in time\n"),
            1u);
}

TEST_F(InjectorClipboard, SetFailsWithItsCauseAndGetIsEmptyOnceTheServerIsGone) {
  ASSERT_TRUE(injector_->clip_set_text("before"));
  xvfb_->kill();
  const auto set = injector_->clip_set_text("after");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "clipboard set_text failed");
  ASSERT_TRUE(set.error().cause);
  EXPECT_EQ(set.error().cause->message, "the X connection of the clipboard is broken");
  const auto got = injector_->clip_get_text();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "");
}

TEST_F(InjectorClipboard, ASlowReadHoldsUpOtherClipboardCallsButNotThePointer) {
  // The same injector as the fixture's, with a clipboard that says when the read holds the lock.
  injector_.reset();
  std::binary_semaphore reading{0};
  auto layer = open_xdo_input();
  ASSERT_TRUE(layer) << layer.error().message;
  auto clipboard = X11Clipboard::open();
  ASSERT_TRUE(clipboard) << clipboard.error().message;
  injector_ = make_desktop_injector(
      std::move(*layer), std::make_unique<ReadSignallingClipboard>(std::move(*clipboard), reading));
  XObserver& observer = *observer_;
  // Pages' calls, as sessions make them: the clipboard's on its worker, input on the desktop loop.
  testing_support::DesktopLoopDriver desktop(injector_);

  const auto owner = copy_elsewhere("slow owner's text");
  owner->signal(SIGSTOP);  // it takes our request and never answers until continued

  std::atomic<bool> read_done{false};
  std::atomic<bool> set_done{false};
  Result<std::string> read = fail("not read");
  std::thread reader([&] {
    read = desktop.clip_get_text();
    read_done = true;
  });
  // The reader holds the clipboard lock before the setter asks for it.
  EXPECT_TRUE(reading.try_acquire_for(20s));
  std::thread setter([&] {
    (void)desktop.clip_set_text("set while reading");
    set_done = true;
  });

  // Pointer input goes through while both clipboard calls wait (the screen is 1280 by 800).
  const std::pair<float, int> moves[] = {{0.25f, 320}, {0.5f, 640}, {0.75f, 960}};
  for (const auto& [fraction, pixel] : moves) {
    ASSERT_TRUE(desktop.mouse_move(fraction, fraction));
    EXPECT_TRUE(observer.wait_for_pointer(pixel, static_cast<int>(fraction * 800)));
  }
  EXPECT_FALSE(read_done);
  EXPECT_FALSE(set_done);

  owner->signal(SIGCONT);
  reader.join();
  setter.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "slow owner's text");
  EXPECT_EQ(paste().out, "set while reading");
}

}  // namespace
