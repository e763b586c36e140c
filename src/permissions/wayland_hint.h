#pragma once
// The hint a Wayland session without working input shows: what was found there and what to do.

#include <span>
#include <string>

#include "injector/backend.h"

/// The first applicable probe's own hint; else one built from what the probes found (the
/// compositor, the interfaces missing); empty when they found nothing (no compositor answered),
/// and the banner then shows its fixed Wayland hint.
std::string wayland_hint(std::span<const BackendProbe> probes);
