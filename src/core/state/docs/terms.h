// The words of a text as the full-text index sees them. SQLite's unicode61 tokenizer
// keeps a run of Chinese, Japanese or Korean characters as one token, so a word inside
// a longer run is never found; the index therefore also holds every pair of adjacent
// CJK characters as a token of its own, and a query asks for the pairs of its CJK runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quindle::docs {

// True for the scripts written without spaces between words (Han, kana, Hangul).
bool is_cjk(char32_t c);

// Every pair of adjacent CJK characters in `text`, space-separated ("中文文档" ->
// "中文 文文 文档"); a CJK character standing alone is a token of its own.
std::string cjk_pairs(std::string_view text);

// What a question asks for: its words (lower-cased, common ones left out) for the text
// column and the pairs of its CJK runs for the pairs column. A CJK character standing
// alone is asked for as the first of any pair (`lone`).
struct QueryTerms {
  std::vector<std::string> words;
  std::vector<std::string> pairs;
  std::vector<std::string> lone;
  bool empty() const { return words.empty() && pairs.empty() && lone.empty(); }
};

QueryTerms query_terms(std::string_view question);

// An FTS5 MATCH expression for the terms, any of them, every term quoted so nothing the
// user typed is read as query syntax. Empty when there is no term.
std::string match_expression(const QueryTerms& terms);
inline std::string match_expression(std::string_view question) { return match_expression(query_terms(question)); }

}  // namespace quindle::docs
