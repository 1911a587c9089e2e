// What a file's bytes hold, for the index: text (converted to UTF-8), a PDF, or
// something binary that is left out.
#pragma once

#include <string>
#include <string_view>

namespace quindle::docs {

enum class Content { text, pdf, binary };

// Sniffed from the bytes, never from the name.
Content sniff(std::string_view bytes);

// Text in UTF-8: a byte-order mark (UTF-8, UTF-16) decides first, then valid UTF-8 is
// taken as it is, else ICU's detector names the legacy encoding (GBK, Shift_JIS,
// windows-1252, …). What cannot be converted becomes U+FFFD. CR LF and CR become LF.
std::string decode_text(std::string_view bytes);

}  // namespace quindle::docs
