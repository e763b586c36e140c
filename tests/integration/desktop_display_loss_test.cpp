// The X server dies under a live in-process injector: calls fail, the process goes on.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/desktop_fixture.h"

using namespace testing_support;

namespace {

std::string cause_of(const Error& error) { return error.cause ? error.cause->message : "(none)"; }

class DesktopDisplayLoss : public DesktopFixture {};

TEST_F(DesktopDisplayLoss, CallsFailWithTheirOwnMessagesAndReleaseAllSaysWhatItCouldNotRelease) {
  // Hold something of every kind, so that release_all and destruction have work to do.
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  ASSERT_TRUE(injector_->key(0x04, true, KeyMods{.shift = true}));
  ASSERT_TRUE(injector_->mouse_wheel(0, 0.5f, 0.5f, 0.5f));

  xvfb_->kill();

  struct Expect {
    const char* what;
    Result<void> result;
    const char* message;
    const char* cause;
  };
  // Each call is made twice: the first one meets the dead socket, the second a known loss.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Expect calls[] = {
        {"move", injector_->mouse_move(0.1f, 0.1f), "main_display failed",
         "simulating input failed: (unable to get the main display)"},
        {"button", injector_->mouse_button(PointerButton::Right, true, 0.1f, 0.1f),
         "main_display failed", "simulating input failed: (unable to get the main display)"},
        {"wheel", injector_->mouse_wheel(0, 1, 0.1f, 0.1f), "scroll Y failed",
         "simulating input failed: (unable to enter mouse button)"},
        {"wheel x", injector_->mouse_wheel(-1, 0, 0.1f, 0.1f), "scroll X failed",
         "simulating input failed: (unable to enter mouse button)"},
        {"key", injector_->key(0x05, true, KeyMods{.shift = true}), "key() failed for HID 0x0005",
         "simulating input failed: (unable to enter key)"},
        {"modifier", injector_->key(0x05, true, KeyMods{.ctrl = true}), "modifier key() failed",
         "simulating input failed: (unable to enter key)"},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(call.what);
      ASSERT_FALSE(call.result) << "a call on a dead display reported success";
      EXPECT_EQ(call.result.error().message, call.message);
      EXPECT_EQ(cause_of(call.result.error()), call.cause);
    }
  }
  // Every release is tried; the first that failed is reported.
  const auto released = injector_->release_all();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "button() failed");
  EXPECT_EQ(cause_of(released.error()), "simulating input failed: (unable to enter mouse button)");
  EXPECT_TRUE(injector_->clip_get_text());
  injector_.reset();  // releases what the layer still lists and closes the dead display

  // A new injector cannot be built on the dead display; the error says why.
  auto again = make_desktop_injector();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "failed to initialise xdo (is the display available?)");
  EXPECT_EQ(cause_of(again.error()),
            "no connection could be established: (no successful connection)");
}

}  // namespace
