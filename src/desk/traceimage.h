// Images of tool results made ready for Tk's photo reader.
#pragma once

#include "core/agent/mcp/shaping.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quindle::desk {

// Largest image the trace decodes: Tk holds every pixel in memory (four bytes each),
// and a small file may declare a huge picture.
inline constexpr long long kMaxImageSide = 4096;
inline constexpr long long kMaxImagePixels = 16'000'000;

// A tool server's image made ready on the worker: the UI thread only hands `tk_data`
// to Tk's photo reader, or shows the placeholder when it is empty.
struct TraceImage {
  std::string mime_type;
  std::size_t bytes = 0;
  long long width = 0, height = 0;  // as the image's header declares them; 0 when unknown
  bool too_large = false;           // past the bounds above: not decoded
  std::string tk_data;              // base64 for Tk; empty: the placeholder
};

// PNG and GIF images within the bounds get `tk_data`; others a placeholder.
TraceImage prepare_trace_image(const mcp::Image& image);

// A PNG (base64) with only the chunks Tk reads: Tk refuses a whole image over a bad
// checksum in a chunk it would skip anyway (server-everything's tiny image has one in
// its colour profile), where viewers just leave that chunk out. nullopt when the data
// is not base64 or not a PNG.
std::optional<std::string> png_for_tk(std::string_view base64);

}  // namespace quindle::desk
