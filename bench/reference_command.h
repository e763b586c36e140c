#pragma once
// What a bench sends the reference client, one datagram a command.

#include <cstdint>

struct ReferenceCommand {
  static constexpr char kMove = 'm';
  static constexpr char kQuit = 'q';
  char op = kMove;
  /// The portal's stream, by its place in Start's answer.
  std::uint32_t stream = 0;
  /// In the protocol's units: layout pixels out of the extent (wlroots), compositor coordinates
  /// (KWin), or stream pixels (the portal).
  double x = 0;
  double y = 0;
  std::uint32_t x_extent = 0;
  std::uint32_t y_extent = 0;
};
