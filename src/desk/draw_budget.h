// How much drawing one turn of the event loop does while a stream, a long reply or a
// long history fills in the chat and the trace: enough that the redraws between
// slices cost little, little enough that input and redraws get through between them.
#pragma once

#include <chrono>
#include <cstddef>

namespace quindle::desk::draw_budget {

// Work per turn of the event loop, a slice at a time.
inline constexpr auto TURN_TIME = std::chrono::milliseconds(15);
// Text per slice (events of a stream, Markdown blocks of a reply).
inline constexpr std::size_t SLICE_BYTES = 8 * 1024;
inline constexpr std::size_t SLICE_EVENTS = 512;
// Drawn at once when a long text is shown: more than a tall window shows, even of
// short lines; the text before it fills in later.
inline constexpr std::size_t SHOWN_AT_ONCE = 24 * 1024;

}  // namespace quindle::desk::draw_budget
