// CoreInjector over a scripted device: pointer fractions as points of the layout box, and the
// wheel in whole notches.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core_injector_fixture.h"
#include "injector/core_injector.h"

namespace {

using namespace core_injector_test;

// Clamped, scaled in 32-bit floats, truncated; the width itself is the right edge.
TEST_F(CoreInjectorFake, PointerFractionsBecomePointsOfTheBoxAskedEachTime) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    LayoutBox box;
    float x, y;
    std::string move;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 0.5f, 0.5f, "move 960 540"},
      {{0, 0, 1920, 1080}, 1.0f, 1.0f, "move 1920 1080"},
      {{0, 0, 1920, 1080}, -0.3f, 7.0f, "move 0 1080"},
      {{-500, 20, 1920, 1080}, nan, 0.25f, "move 0 270"},  // the device places the box
      {{0, 0, 1001, 701}, 0.999f, 0.001f, "move 999 0"},
      {{0, 0, 4294967295u, 3000000000u}, 1.0f, 0.5f, "move 4294967295 1500000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move);
    script_->box = c.box;
    ASSERT_TRUE(injector_.mouse_move(c.x, c.y));
    EXPECT_EQ(take_calls(), (V{"box", c.move}));
  }
}

TEST_F(CoreInjectorFake, WheelSendsWholeNotchesVerticalFirst) {
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{"notch v +"});
  ASSERT_TRUE(injector_.mouse_wheel(0, -0.2f, 0, 0));  // about 0.2 was kept
  ASSERT_TRUE(injector_.mouse_wheel(0, -2.5f, 0, 0));
  EXPECT_EQ(take_calls(), (V{"notch v -", "notch v -"}));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(-1.7f, 0, 0, 0));
  EXPECT_EQ(take_calls(), V{"notch h -"});
  ASSERT_TRUE(injector_.mouse_wheel(0.7f, 0, 0, 0));  // -0.7 kept: back to about zero
  ASSERT_TRUE(injector_.mouse_wheel(2, -1, 0, 0));
  EXPECT_EQ(take_calls(), (V{"notch v -", "notch h +", "notch h +"}));
}

TEST_F(CoreInjectorFake, WheelBoundsNotchesAndDropsNonFiniteAmounts) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(injector_.mouse_wheel(-1e38f, 1e38f, 0, 0));
  const V calls = take_calls();
  ASSERT_EQ(calls.size(), 2u * CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notch v +"), CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(calls.back(), "notch h -");
  // Nothing of the excess is kept for later events.
  ASSERT_TRUE(injector_.mouse_wheel(0, 0, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  // Non-finite amounts are dropped; the fractions already kept survive them.
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(inf, -inf, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(nan, nan, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0));
  EXPECT_EQ(take_calls(), (V{"notch v +", "notch h +"}));
  // An ordinary amount just below the bound is sent whole.
  ASSERT_TRUE(injector_.mouse_wheel(0, 99.5f, 0, 0));
  EXPECT_EQ(take_calls().size(), 99u);
}

}  // namespace
