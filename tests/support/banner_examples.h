#pragma once
// The two permission banners a user sees most, as the check prints them (no final newline).

namespace testing_support {

inline constexpr const char* kReadyBanner =
    "+---------------------------------------------------------+\n"
    "| quorvane-rc-stub permission check                       |\n"
    "|   OS:                Linux                              |\n"
    "|   X11 injection:     reachable                          |\n"
    "|                                                         |\n"
    "|   Input injection looks ready.                          |\n"
    "+---------------------------------------------------------+";

inline constexpr const char* kUnreachableBanner =
    "+---------------------------------------------------------+\n"
    "| quorvane-rc-stub permission check                       |\n"
    "|   OS:                Linux                              |\n"
    "|   X11 injection:     NOT REACHABLE                      |\n"
    "|                                                         |\n"
    "|   Input injection WILL FAIL until the above is fixed.   |\n"
    "|                                                         |\n"
    "|   Helper can't reach the X server. Check the DISPLAY    |\n"
    "|   env var (commonly :0) and confirm an X11 session is   |\n"
    "|   running.                                              |\n"
    "+---------------------------------------------------------+";

}  // namespace testing_support
