#pragma once
// What the files of PortalSession share: the request in progress and then the running session's
// subscriptions (with the bus only: on its thread or in a borrowed call), the names of the
// request's steps, and the log target.

#include <string>
#include <string_view>

#include "backends/portal/portal_session.h"
#include "backends/portal/sd_bus_handles.h"

namespace portal {

inline constexpr std::string_view kLogTarget = "quorvane_rc_stub::portal";

/// The request's steps, by PortalSession::Flow::step.
inline std::string_view step_name(int step) {
  constexpr std::string_view names[] = {"CreateSession", "SelectDevices", "SelectSources", "Start"};
  return names[step];
}

}  // namespace portal

// The request in progress, and then the running session's subscriptions. With the bus only.
struct PortalSession::Flow {
  bool with_sources = true;
  bool retried = false;  // a Start without screen casting after one with it failed
  int step = 0;          // index into step_name
  std::string request_path;
  std::string session_handle;
  SdBusSlot response;     // the Response of the request in progress
  SdBusSlot closed;       // the session's Closed
  SdBusSlot vanished;     // the portal's name losing its owner: no Closed can come then
  SdBusSlot monitors;     // mutter's monitors changing: the streams are gone then
  bool restored = false;  // SelectDevices carried a kept grant's token
};
