#pragma once
// The one decoded alternative a wire test expects, or a failure that says what came instead.

#include <gtest/gtest.h>

#include <string_view>
#include <variant>

#include "wire/wire_protocol.h"

namespace wire_test {

template <class T>
T decode_as(std::string_view text) {
  auto decoded = parse_inbound(text);
  if (!decoded) {
    ADD_FAILURE() << text << " -> " << decoded.error().message;
    return T{};
  }
  if (!std::holds_alternative<T>(*decoded)) {
    ADD_FAILURE() << text << " decoded to variant " << decoded->index();
    return T{};
  }
  return std::get<T>(*decoded);
}

}  // namespace wire_test
