#pragma once
// The area absolute pointer positions span: on Wayland the bounding box of every output in the
// compositor's logical coordinates, on X11 the root window.

struct LayoutBox {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};
