// The words of a text as the full-text index sees them. SQLite's unicode61 tokenizer
// keeps a run of Chinese, Japanese or Korean characters as one token, so a word inside
// a longer run is never found; the index therefore also holds every pair of adjacent
// CJK characters as a token of its own, and a query asks for the pairs of its CJK runs.
#pragma once

#include <string>
#include <string_view>

namespace quindle::docs {

// True for the scripts written without spaces between words (Han, kana, Hangul).
bool is_cjk(char32_t c);

// Every pair of adjacent CJK characters in `text`, space-separated ("中文文档" ->
// "中文 文文 文档"); a CJK character standing alone is a token of its own.
std::string cjk_pairs(std::string_view text);

// An FTS5 MATCH expression for a user's question: its words (in the text column) and
// its CJK pairs (in the pairs column), any of them, every term quoted so nothing the user
// typed is read as query syntax. Empty when the question has no word at all.
std::string match_expression(std::string_view question);

}  // namespace quindle::docs
