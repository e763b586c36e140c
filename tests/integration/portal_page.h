#pragma once
// What a page reads of a GNOME grant, and a barrier that waits for its earlier messages.

#include <string>

#include "support/ws_client.h"

namespace testing_support {

/// Whether a greeting or a permissions reply says input is granted on Wayland.
inline bool granted_in(const std::string& message) {
  return message.find(R"("wayland_inject":true)") != std::string::npos;
}

/// Answered only after every message before it is done.
inline void barrier(WsClient& page) {
  page.send_text(R"({"kind":"rc-clip-request"})");
  page.read_text();
}

}  // namespace testing_support
