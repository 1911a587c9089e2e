// Line editing at a terminal prompt (libedit): cursor keys, Home/End, the usual
// Ctrl keys, Up/Down through the lines typed in this run, and Tab completing file names.
#pragma once

#include "cli/console.h"

#include <optional>
#include <string>
#include <string_view>

namespace quindle::console {

// Where the editor takes its input from: one byte into `byte`; 1 read, 0 end of
// input, -1 the read was interrupted.
using ByteReader = int (*)(unsigned char& byte);

// Reads one line after `prompt` (a single line of text). nullopt: end of input
// (Ctrl+D on an empty line) or an interrupt, as `read_byte` reported it.
// `remember`: the line goes into the history that Up recalls; `complete` serves Tab.
// `initial`: the text the line starts with (line breaks become spaces: they would end the line).
std::optional<std::string> edit_line(std::string_view prompt, bool remember, ByteReader read_byte,
                                     const Completer& complete = {}, std::string_view initial = {});

}  // namespace quindle::console
