#pragma once
// Real input on the X11 display: the held-input core driving the input layer over libxdo.

#include <memory>

#include "backends/x11/xdo_input.h"
#include "injector/clipboard_layer.h"
#include "injector/core_injector.h"
#include "injector/injector.h"
#include "injector/input_device.h"
#include "keys/key_mode.h"
#include "support/error.h"

/// Builds the injector that drives the X11 display named by DISPLAY. The physical key mode is
/// kept only where the server numbers its keys as evdev does; elsewhere the default, with a
/// warning.
Result<std::shared_ptr<Injector>> make_desktop_injector(KeyMode mode = KeyMode::Us);

/// The injector over an open input layer and clipboard, for key mode `mode` already checked
/// against the display. Logs the "ready" line.
std::shared_ptr<CoreInjector> make_desktop_injector(std::unique_ptr<InputLayer> input_layer,
                                                    std::unique_ptr<ClipboardLayer> clipboard,
                                                    KeyMode mode = KeyMode::Us);

/// The X11 device: pixels of screen 0 (the layout box is {0, 0, width, height}, as the layer
/// gives it), core pointer buttons 1 to 7, modifier flags as the left-hand modifier keysyms, the
/// key delay of kKeyDelay. In the
/// physical mode a usage presses the X keycode of its key position (evdev code + 8), except on
/// the keypad, which types its digits and signs in either mode. A text character may have to
/// wait for a spare keycode; the spare keycodes are unbound once their hold has passed.
std::unique_ptr<InputDevice> x11_input_device(std::unique_ptr<InputLayer> input_layer,
                                              KeyMode mode = KeyMode::Us);
