#pragma once
#include <memory>

#include "injector/injector.h"
#include "support/error.h"

/// Builds the injector that drives the X11 display named by DISPLAY.
Result<std::shared_ptr<Injector>> make_desktop_injector();
