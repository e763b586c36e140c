#pragma once
// Which way a wheel notch turns.

#include <cstdint>

enum class ScrollAxis : std::uint8_t { Vertical, Horizontal };
