#pragma once
// The input layer of an injector that has stopped for good.

#include <memory>

#include "desktop_injector/xdo_input.h"

/// Wraps `layer` so that releases still reach the display while presses, moves, clicks and size
/// queries fail at once without touching it. Destroying the wrapper destroys `layer`.
std::unique_ptr<InputLayer> release_only(std::unique_ptr<InputLayer> layer);
