// Text files as UTF-8: UTF-8 itself, UTF-16 with a byte-order mark, or a legacy
// East Asian encoding that ICU's charset detection names and that decodes cleanly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quindle::attachments {

struct DecodedText {
  std::string utf8;
  std::string encoding;  // "UTF-8", "UTF-16LE", "GB18030", …
};

// nullopt for bytes that are no text: NUL bytes outside UTF-16, control characters,
// or an encoding that is neither UTF-8 nor one of the detected legacy ones.
std::optional<DecodedText> decode_text(std::string_view bytes);

// Lines of text, a last line without its line feed counted too.
std::size_t count_lines(std::string_view text);

}  // namespace quindle::attachments
