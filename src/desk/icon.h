// The program's mark for title bars and task bars: a white "Q" on a blue rounded
// square, drawn here at any size so nothing has to be found on disk at run time.
#pragma once

#include "desk/tk/tk.h"

#include <cstdint>
#include <vector>

namespace quindle::desk {

struct IconImage {
  int size = 0;
  // Row by row, 0xRRGGBB; meaningful only where `opaque` holds.
  std::vector<std::uint32_t> rgb;
  std::vector<bool> opaque;
};

// The mark, `size` pixels square.
IconImage draw_mark(int size);

// Makes the mark the icon of the main window and of every window opened later.
void set_window_icon(tk::Interp& tk);

}  // namespace quindle::desk
