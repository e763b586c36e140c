#pragma once
// What the CoreInjector tests share: a core over a scripted device and a memory clipboard, a
// fixture holding one, the modifier flags pages send and the cause a stopped core gives. The
// device stands in for what no real desktop can be made to show (refused calls, a device that
// throws, exact key timings). The core is single-threaded; what several pages at once do to it is
// tested through a real desktop loop. What each backend's device sends is tested beside the
// backend; the desktop loop's own scheduling in desktop_loop_test.cpp.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "injector/core_injector.h"
#include "scripted_input.h"

namespace core_injector_test {

using V = std::vector<std::string>;
using Script = scripted_input::DeviceScript;

inline std::string cause_of(const Error& error) {
  return error.cause ? error.cause->message : "(none)";
}

inline constexpr KeyMods kNone{};
inline constexpr KeyMods kShift{.shift = true};
inline constexpr KeyMods kCtrl{.ctrl = true};
inline constexpr const char* kStopped =
    "simulating input failed: (input has stopped: the stub is shutting down)";

struct Core {
  V take_calls() { return script->take_calls(); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Shared, so that a desktop loop can own it where a test needs one.
  std::shared_ptr<CoreInjector> owned =
      std::make_shared<CoreInjector>(std::make_unique<scripted_input::ScriptedDevice>(script),
                                     std::make_unique<scripted_input::MemoryClipboard>());
  CoreInjector& injector = *owned;
};

class CoreInjectorFake : public ::testing::Test {
 protected:
  V take_calls() { return core_.take_calls(); }
  Core core_;
  std::shared_ptr<Script>& script_ = core_.script;
  CoreInjector& injector_ = core_.injector;
};

}  // namespace core_injector_test
