// Unicode text helpers. Texts are UTF-8 std::strings; lengths and cuts count code
// points, trimming removes Unicode White_Space (U+3000 included), and invalid UTF-8
// is never an error: it decodes as U+FFFD.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quindle::text {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code
// points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);
std::string to_utf8(char32_t code_point);

bool is_white_space(char32_t c);

std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
// trim without a copy of the kept text (for texts of any size).
void trim_in_place(std::string& s);
// The part trim keeps, for valid UTF-8; only the ends are read, so it costs nothing
// for a long text.
std::string_view trim_view(std::string_view s);
// True when the text holds nothing but white space (or nothing at all).
bool is_blank(std::string_view s);

// Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);

// Number of code points.
std::size_t length(std::string_view s);
// The first n code points.
std::string cut(std::string_view s, std::size_t n);

// Columns a terminal gives the text: East Asian wide and full-width characters and
// emoji take two, combining marks and format characters none, others one.
std::size_t display_width(std::string_view s);
std::size_t display_width(char32_t c);

// Text from elsewhere made harmless to show: C0 controls but line feed and tab become
// their control pictures (ESC as "␛", so what it introduces shows as plain text), a
// carriage return before a line feed goes, C1 controls and the bidirectional overrides
// and isolates become "<U+XXXX>", invalid UTF-8 becomes U+FFFD. Nothing left can move
// the cursor, restyle, retitle or reorder what is around it.
std::string visible_controls(std::string_view s);

// When s is non-empty and consists of Unicode decimal digits only (any script,
// full-width included), its value; values past the range saturate at the maximum.
std::optional<unsigned long long> decimal_number(std::string_view s);

// Text with every Unicode decimal digit of any script replaced by its ASCII digit.
std::string ascii_digits(std::string_view s);

// A path from UTF-8 text, and back. Every place where a path meets text goes
// through these: a plain std::string would be read in the ANSI code page on Windows.
std::filesystem::path to_path(std::string_view utf8);
std::string from_path(const std::filesystem::path& path);

}  // namespace quindle::text
