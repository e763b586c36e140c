// Pointer, buttons and wheel through the in-process desktop injector on a private Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_fixture.h"

using namespace testing_support;

namespace {

// Odd sizes, so that truncation and rounding give different pixels.
constexpr int kWidth = 1001;
constexpr int kHeight = 701;

class DesktopPointer : public DesktopFixture {
 protected:
  DesktopPointer()
      : DesktopFixture(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24") {}
};

TEST_F(DesktopPointer, MovesToFractionsReadBackFromTheServer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    int px, py;
  };
  // The server keeps the pointer on screen, so 1.0 (sent as the width itself) reads back as the
  // last column.
  const Case cases[] = {
      {0.5f, 0.5f, 500, 350},  // 500.5 and 350.5 truncated, not rounded
      {0.0f, 0.0f, 0, 0},
      {1.0f, 1.0f, kWidth - 1, kHeight - 1},
      {-0.3f, 7.0f, 0, kHeight - 1},  // clamped before scaling
      {0.25f, 0.75f, 250, 525},
      {nan, 0.1f, 0, 70},
      {0.9999f, nan, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    ASSERT_TRUE(injector_->mouse_move(c.x, c.y));
    EXPECT_TRUE(observer_->wait_for_pointer(c.px, c.py, 2s))
        << "at " << observer_->pointer().first << ", " << observer_->pointer().second;
  }
}

TEST_F(DesktopPointer, ButtonsPressAndReleaseWhereThePointerIs) {
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  EXPECT_EQ(observer_->pointer(), (std::pair{500, 350}));
  EXPECT_EQ(observer_->buttons_down(), 0b001u);
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Right, true, 0.1f, 0.1f));
  EXPECT_EQ(observer_->buttons_down(), 0b101u);
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Left, false, 0.1f, 0.1f));
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Right, false, 0.1f, 0.1f));
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Middle, true, 0.1f, 0.1f));
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Middle, false, 0.1f, 0.1f));
  EXPECT_EQ(observer_->buttons_down(), 0u);
  EXPECT_EQ(observer_->events(), (std::vector<std::string>{"press 1", "press 3", "release 1",
                                                           "release 3", "press 2", "release 2"}));
  // A release of a button never pressed is still sent and succeeds.
  EXPECT_TRUE(injector_->mouse_button(PointerButton::Left, false, 0.1f, 0.1f));
}

TEST_F(DesktopPointer, WheelAccumulatesAndTruncatesTowardZero) {
  using V = std::vector<std::string>;
  ASSERT_TRUE(injector_->mouse_move(0.5f, 0.5f));
  // Two fifths twice: nothing yet; the third crosses one notch down.
  ASSERT_TRUE(injector_->mouse_wheel(0, 0.4f, 0.5f, 0.5f));
  ASSERT_TRUE(injector_->mouse_wheel(0, 0.4f, 0.5f, 0.5f));
  observer_->sync();
  EXPECT_EQ(observer_->events(), V{});
  ASSERT_TRUE(injector_->mouse_wheel(0, 0.4f, 0.5f, 0.5f));
  EXPECT_EQ(observer_->events(), (V{"press 5", "release 5"}));
  observer_->clear();
  // About 0.2 is kept; -0.2 brings it to zero, then -2.5 gives two notches up and keeps -0.5,
  // which a following +0.5 cancels without sending anything.
  ASSERT_TRUE(injector_->mouse_wheel(0, -0.2f, 0.5f, 0.5f));
  ASSERT_TRUE(injector_->mouse_wheel(0, -2.5f, 0.5f, 0.5f));
  ASSERT_TRUE(injector_->mouse_wheel(0, 0.5f, 0.5f, 0.5f));
  EXPECT_EQ(observer_->events(), (V{"press 4", "release 4", "press 4", "release 4"}));
  observer_->clear();
  // -1.75 sends one notch left and keeps -0.75; vertical goes before horizontal.
  ASSERT_TRUE(injector_->mouse_wheel(-1.75f, 0, 0.5f, 0.5f));
  ASSERT_TRUE(injector_->mouse_wheel(0.75f, 0, 0.5f, 0.5f));  // back to 0.0: nothing
  ASSERT_TRUE(injector_->mouse_wheel(1, 1, 0.5f, 0.5f));
  EXPECT_EQ(observer_->events(),
            (V{"press 6", "release 6", "press 5", "release 5", "press 7", "release 7"}));
}

TEST_F(DesktopPointer, WheelBoundsHugeAmountsAndDropsNonFiniteOnes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(injector_->mouse_move(0.5f, 0.5f));
  ASSERT_TRUE(injector_->mouse_wheel(0, 1e38f, 0.5f, 0.5f));
  const RawCounts huge = observer_->raw();
  EXPECT_EQ(huge.button_press[5], CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(huge.button_release[5], CoreInjector::kMaxNotchesPerEvent);
  observer_->clear();
  EXPECT_TRUE(injector_->mouse_wheel(inf, -inf, 0.5f, 0.5f));
  EXPECT_TRUE(injector_->mouse_wheel(nan, nan, 0.5f, 0.5f));
  observer_->sync();
  EXPECT_EQ(observer_->events(), std::vector<std::string>{});
  // The dropped amounts left nothing behind: a plain notch is one notch.
  ASSERT_TRUE(injector_->mouse_wheel(1, 1, 0.5f, 0.5f));
  EXPECT_EQ(observer_->events(),
            (std::vector<std::string>{"press 5", "release 5", "press 7", "release 7"}));
}

}  // namespace
