#pragma once
// What the desktop offers before anyone is asked: the portal's interfaces and their versions, and
// whether PipeWire is there for screen casting.

#include <chrono>
#include <cstdint>

#include "support/error.h"

/// What the portal offers on the session bus, read without asking anything of the user.
struct PortalOffer {
  std::uint32_t remote_desktop_version = 0;  // 0: not offered
  std::uint32_t screen_cast_version = 0;
  /// A portal is there but did not answer within kOfferWait (the versions are 0 then): unlike a
  /// bus without a portal, worth a warning.
  bool silent = false;
};
/// Reads the two interfaces' `version` properties over a short-lived connection of its own,
/// waiting at most kOfferWait for both; fails when the portal did not answer in time.
Result<PortalOffer> read_portal_offer();
/// How long the probe waits for the portal: it runs at start-up and on every permission request.
inline constexpr std::chrono::milliseconds kOfferWait{2000};
/// Whether a PipeWire daemon's socket is where clients look for it ($PIPEWIRE_REMOTE, else
/// pipewire-0 in $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR) and a daemon takes a connection
/// there (one connection, closed at once, never waited on).
bool pipewire_present();
