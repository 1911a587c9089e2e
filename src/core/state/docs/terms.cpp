/*
 * Turns text into full-text index terms and a question into an FTS5 query over them. cjk_pairs()
 * produces the tokens for the pairs column, query_terms() splits a question by the same pairing
 * rule, and match_expression() joins the result with OR. The pairing in the first two must stay
 * alike, or a query would ask for tokens the index does not hold. Text is handled as code points,
 * so a character above U+FFFF still counts as one.
 */
#include "core/state/docs/terms.h"

#include "core/base/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <set>
#include <vector>

namespace quindle::docs {

namespace {

// Words so common that asking for them only adds noise to the ranking.
const std::set<std::string, std::less<>>& stop_words() {
  static const std::set<std::string, std::less<>> words = {
      "a",    "an",   "and",  "are",  "as",    "at",   "be",   "by",    "can",   "do",   "does", "did",
      "for",  "from", "has",  "have", "how",   "i",    "in",   "is",    "it",    "its",  "me",   "my",
      "of",   "on",   "or",   "our",  "say",   "says", "that", "the",   "their", "them", "there", "these",
      "this", "to",   "was",  "we",   "were",  "what", "when", "where", "which", "who",  "why",  "will",
      "with", "you",  "your", "about", "tell", "please", "according", "documents", "document"};
  return words;
}

bool is_word_char(char32_t c) {
  // Marks and diacritics count, so a letter followed by a combining accent stays in one word.
  return u_isalnum(static_cast<UChar32>(c)) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GENERAL_CATEGORY_MASK) & U_GC_M_MASK;
}

// Adds no escaping: terms from query_terms() hold no double quote, because is_word_char() rejects
// it.
std::string quoted(const std::string& term) { return "\"" + term + "\""; }

}  // namespace

bool is_cjk(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL) {
    return true;
  }
  return c == 0x30FC;  // the katakana long vowel mark is "common" script
}

std::string cjk_pairs(std::string_view text) {
  std::string out;
  const std::u32string points = text::to_u32(text);
  std::size_t i = 0;
  while (i < points.size()) {
    if (!is_cjk(points[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < points.size() && is_cjk(points[end])) ++end;
    // The pair loop below yields nothing for a run of one, so it is written here.
    if (end - i == 1) {
      if (!out.empty()) out += ' ';
      out += text::to_utf8(points[i]);
    }
    for (std::size_t k = i; k + 1 < end; ++k) {
      if (!out.empty()) out += ' ';
      out += text::to_utf8(std::u32string_view(points).substr(k, 2));
    }
    i = end;
  }
  return out;
}

QueryTerms query_terms(std::string_view question) {
  const std::u32string points = text::to_u32(question);
  QueryTerms terms;
  std::set<std::string> seen;
  std::size_t i = 0;
  while (i < points.size()) {
    if (is_cjk(points[i])) {
      std::size_t end = i;
      while (end < points.size() && is_cjk(points[end])) ++end;
      const std::u32string_view run = std::u32string_view(points).substr(i, end - i);
      if (run.size() == 1) {
        const std::string one = text::to_utf8(run);
        // The asterisk only marks the key in the shared set; the stored term goes without it.
        if (seen.insert("*" + one).second) terms.lone.push_back(one);
      }
      for (std::size_t k = 0; k + 1 < run.size(); ++k) {
        const std::string pair = text::to_utf8(run.substr(k, 2));
        if (seen.insert(pair).second) terms.pairs.push_back(pair);
      }
      i = end;
    } else if (is_word_char(points[i])) {
      // CJK characters are alphanumeric too, so the loop must stop at them: "abc中文" gives the word
      // abc, then a run with one pair.
      std::size_t end = i;
      while (end < points.size() && is_word_char(points[end]) && !is_cjk(points[end])) ++end;
      const std::string word = text::to_lower(text::to_utf8(std::u32string_view(points).substr(i, end - i)));
      if (!stop_words().contains(word) && seen.insert(word).second) terms.words.push_back(word);
      i = end;
    } else {
      ++i;
    }
  }
  return terms;
}

// Words abc and def with the lone character 中 give body: ("abc" OR "def") OR pairs: ("中"*).
std::string match_expression(const QueryTerms& terms) {
  std::string expression;
  auto join = [&expression](const std::vector<std::string>& quoted, const char* column) {
    if (quoted.empty()) return;
    std::string group;
    for (const std::string& term : quoted) group += (group.empty() ? "" : " OR ") + term;
    if (!expression.empty()) expression += " OR ";
    expression += std::string(column) + ": (" + group + ")";
  };
  std::vector<std::string> words;
  for (const std::string& word : terms.words) words.push_back(quoted(word));
  std::vector<std::string> pairs;
  for (const std::string& pair : terms.pairs) pairs.push_back(quoted(pair));
  // Outside the quotes the asterisk makes a prefix query, which finds the character as the first
  // of an indexed pair.
  for (const std::string& one : terms.lone) pairs.push_back(quoted(one) + "*");
  join(words, "body");
  join(pairs, "pairs");
  return expression;
}

}  // namespace quindle::docs
