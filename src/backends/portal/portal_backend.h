#pragma once
// The desktop portal's row: input through org.freedesktop.portal.RemoteDesktop, where the user
// consents in a dialog (GNOME on Wayland). One portal session serves the whole process: the
// probe reads its state, the permission step and pages ask through the row, and the injector
// sends on it.

#include "injector/backend.h"

Backend portal_backend();
