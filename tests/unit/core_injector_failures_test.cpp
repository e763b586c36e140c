// CoreInjector over a scripted device: refused calls and what they leave held, a device that
// throws, and the clipboard calls the core passes on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "core_injector_fixture.h"
#include "injector/core_injector.h"
#include "support/desktop_loop_driver.h"

namespace {

using namespace core_injector_test;
using scripted_input::outcome;
using testing_support::DesktopLoopDriver;

// A call the device refuses (or a usage with no key) fails with its own message and cause and
// sends nothing after the refusal; the call that follows shows what the failure left recorded.
TEST(CoreInjector, RefusedCallsFailWithTheirOwnMessagesAndLeaveOnlyWhatWentOutHeld) {
  using Call = std::function<Result<void>(CoreInjector&)>;
  const Call move = [](CoreInjector& i) { return outcome(i.mouse_move(0.5f, 0.5f)); };
  const Call press_left = [](CoreInjector& i) {
    return outcome(i.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  };
  const Call release_all = [](CoreInjector& i) { return i.release_all(); };
  const Call scroll_back = [](CoreInjector& i) { return outcome(i.mouse_wheel(0, 0, 0, 0)); };
  auto key_with = [](std::uint32_t usage, KeyMods mods) -> Call {
    return [=](CoreInjector& i) { return outcome(i.key(usage, true, mods)); };
  };
  const KeyMods all{true, true, true, true};
  const std::string no_key = "you tried to simulate invalid input: (the HID usage has no key)";
  struct Case {
    const char* name;
    std::set<std::string> failing;
    Call call;
    std::string message;
    std::string cause;
    V sent;
    Call then;  // runs with nothing refused: shows what the failure left recorded
    V then_sent;
  };
  const Case cases[] = {
      // A failed box query sends nothing, and a button it stopped is not held.
      {"box for a move",
       {"box"},
       move,
       "main_display failed",
       "simulating input failed: (no output)",
       V{"box"},
       release_all,
       V{}},
      {"box for a press",
       {"box"},
       press_left,
       "main_display failed",
       "simulating input failed: (no output)",
       V{"box"},
       release_all,
       V{}},
      {"move",
       {"move 1000 500"},
       move,
       "move_mouse failed",
       "simulating input failed: (move)",
       V{"box", "move 1000 500"},
       release_all,
       V{}},
      // The move before a button does not count; the button does, and is then not recorded.
      {"button",
       {"move 1000 500", "button Left down"},
       press_left,
       "button() failed",
       "simulating input failed: (button)",
       V{"box", "move 1000 500", "button Left down"},
       release_all,
       V{}},
      // A failed notch stops the event, and the notches it took are gone.
      {"notch down",
       {"notch v +"},
       [](CoreInjector& i) { return outcome(i.mouse_wheel(3, 2, 0, 0)); },
       "scroll Y failed",
       "simulating input failed: (notch)",
       V{"notch v +"},
       scroll_back,
       V{}},
      {"notch left",
       {"notch h -"},
       [](CoreInjector& i) { return outcome(i.mouse_wheel(-1, 0, 0, 0)); },
       "scroll X failed",
       "simulating input failed: (notch)",
       V{"notch h -"},
       scroll_back,
       V{}},
      // The modifier is held, the key is not.
      {"key after its modifiers",
       {"key a down"},
       key_with(0x04, kShift),
       "key() failed for HID 0x0004",
       "simulating input failed: (key)",
       V{"key Shift down", "key a down"},
       release_all,
       V{"key Shift up"}},
      // Shift is recorded as it went out; Ctrl may have reached the host all the same, so a key
      // that does not want it releases it.
      {"modifier",
       {"key Ctrl down"},
       key_with(0x04, KeyMods{.shift = true, .ctrl = true, .alt = true}),
       "modifier key() failed",
       "simulating input failed: (key)",
       V{"key Shift down", "key Ctrl down"},
       key_with(0x04, kShift),
       V{"key Ctrl up", "key a down"}},
      // The device's preparation for a key fails before any modifier moves.
      {"before the key",
       {"before key"},
       key_with(0x04, all),
       "key() failed for HID 0x0004",
       "simulating input failed: (refused)",
       V{},
       release_all,
       V{}},
      // A usage without a key fails before anything is sent, modifiers included.
      {"usage 0x66",
       {},
       key_with(0x66, all),
       "key() failed for HID 0x0066",
       no_key,
       V{},
       release_all,
       V{}},
      {"usage 0xe8",
       {},
       key_with(0xE8, all),
       "key() failed for HID 0x00e8",
       no_key,
       V{},
       release_all,
       V{}},
      {"usage 0x70004",
       {},
       key_with(0x70004, all),
       "key() failed for HID 0x70004",
       no_key,
       V{},
       release_all,
       V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    core.script->failing = c.failing;
    const auto result = c.call(core.injector);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(cause_of(result.error()), c.cause);
    EXPECT_EQ(core.take_calls(), c.sent);
    core.script->failing.clear();
    ASSERT_TRUE(c.then(core.injector));
    EXPECT_EQ(core.take_calls(), c.then_sent);
  }
}

// A device call that throws (a desktop library out of memory) fails that call with an error
// naming the exception, whichever way the call reached the injector, made on the desktop loop or
// in place (a dry run); the loop goes on, and the next call is made as usual.
TEST(CoreInjector, ADeviceThatThrowsFailsItsCallAndTheNextCallWorks) {
  using Call = std::function<Result<void>(DesktopLoopDriver&)>;
  struct Case {
    const char* name;
    std::string throwing;
    Call call;
  };
  const Case cases[] = {
      {"a key", "key a down", [](DesktopLoopDriver& d) { return d.key(0x04, true, kNone); }},
      {"a key's modifier", "key Shift down",
       [](DesktopLoopDriver& d) { return d.key(0x04, true, kShift); }},
      {"a move", "move 1000 500", [](DesktopLoopDriver& d) { return d.mouse_move(0.5f, 0.5f); }},
      {"a character", "type a", [](DesktopLoopDriver& d) { return d.type_text(U"ab"); }},
      {"a release", "button Left up",
       [](DesktopLoopDriver& d) {
         EXPECT_TRUE(d.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
         return d.release_all();
       }},
  };
  for (const bool reaches_desktop : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, reaches_desktop ? "" : ", in place"));
      Core core;
      DesktopLoopDriver driver(core.owned, reaches_desktop);
      core.script->throwing = c.throwing;
      const auto thrown = c.call(driver);
      ASSERT_FALSE(thrown);
      EXPECT_EQ(thrown.error().message, "unexpected exception: std::bad_alloc");
      core.script->throwing.clear();
      core.take_calls();
      ASSERT_TRUE(driver.key(0x05, true, kNone));
      ASSERT_TRUE(driver.mouse_move(0.5f, 0.5f));
      EXPECT_EQ(core.take_calls(), (V{"key b down", "box", "move 1000 500"}));
      ASSERT_TRUE(driver.release_all());
      EXPECT_NE(core.take_calls(), V{});
    }
  }
}

TEST_F(CoreInjectorFake, ClipboardCallsReachTheClipboard) {
  ASSERT_TRUE(injector_.clip_set_text("some text"));
  EXPECT_EQ(injector_.clip_get_text().value_or("error"), "some text");
  EXPECT_EQ(take_calls(), V{});
}

}  // namespace
