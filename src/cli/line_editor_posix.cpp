#include "cli/line_editor.h"

#include "core/base/text.h"

#include <clocale>
#include <cstdio>
#include <algorithm>
#include <cwchar>
#include <histedit.h>
#include <locale.h>

// libedit's file-name completion; its declaration lives in a header Debian does not ship.
extern "C" unsigned char _el_fn_complete(EditLine* line, int key);

namespace quindle::console {

namespace {

// The program's text is UTF-8 whatever the user's locale says; the editor decodes
// keys and measures character widths under a UTF-8 locale of its own.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  }();
  return locale;
}

class LocaleScope {
 public:
  explicit LocaleScope(locale_t locale) : previous_(locale ? ::uselocale(locale) : static_cast<locale_t>(0)) {}
  ~LocaleScope() {
    if (previous_) ::uselocale(previous_);
  }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  locale_t previous_;
};

// What the editor's callbacks need for the read in progress; libedit hands it back
// to them as its client data.
struct ReadState {
  std::string prompt;
  ByteReader reader = nullptr;
  const Completer* complete = nullptr;
};

ReadState& state_of(EditLine* line) {
  void* data = nullptr;
  ::el_get(line, EL_CLIENTDATA, &data);
  return *static_cast<ReadState*>(data);
}

const char* prompt_text(EditLine* line) { return state_of(line).prompt.c_str(); }

// One UTF-8 character from the reader; a malformed sequence gives U+FFFD.
int read_character(EditLine* line, wchar_t* out) {
  const ByteReader read_byte = state_of(line).reader;
  unsigned char first = 0;
  const int got = read_byte(first);
  if (got != 1) return got;
  int more = 0;
  char32_t code = first;
  if (first >= 0xF0 && first < 0xF5) {
    more = 3, code = first & 0x07;
  } else if (first >= 0xE0 && first < 0xF0) {
    more = 2, code = first & 0x0F;
  } else if (first >= 0xC2 && first < 0xE0) {
    more = 1, code = first & 0x1F;
  } else if (first >= 0x80) {
    *out = 0xFFFD;
    return 1;
  }
  for (int i = 0; i < more; ++i) {
    unsigned char next = 0;
    const int n = read_byte(next);
    if (n != 1) return n;
    if ((next & 0xC0) != 0x80) {
      code = 0xFFFD;
      break;
    }
    code = (code << 6) | (next & 0x3F);
  }
  *out = static_cast<wchar_t>(code);
  return 1;
}

// Tab: inserts what the completer offers, or lists its choices under the line and
// draws the line again.
unsigned char complete_word(EditLine* line, int) {
  const ReadState& state = state_of(line);
  if (state.complete == nullptr || !*state.complete) return CC_ERROR;
  const LineInfo* info = ::el_line(line);
  const std::string before(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
  const Completion completion = (*state.complete)(before);
  if (!completion.insert.empty()) {
    return ::el_insertstr(line, completion.insert.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  }
  if (completion.choices.empty()) return CC_ERROR;
  std::string listed = "\r\n";
  for (const std::string& choice : completion.choices) listed += choice + "  ";
  listed += "\r\n";
  std::fputs(listed.c_str(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

struct Editor {
  EditLine* line = nullptr;
  History* history = nullptr;
  ReadState state;

  Editor() {
    LocaleScope utf8(utf8_locale());
    line = ::el_init("quindle", stdin, stdout, stderr);
    history = ::history_init();
    if (line == nullptr || history == nullptr) return;
    HistEvent event;
    ::history(history, &event, H_SETSIZE, 1000);
    ::history(history, &event, H_SETUNIQUE, 1);
    ::el_set(line, EL_EDITOR, "emacs");
    ::el_set(line, EL_HIST, &::history, history);
    ::el_set(line, EL_CLIENTDATA, &state);
    ::el_set(line, EL_PROMPT, prompt_text);
    ::el_set(line, EL_GETCFN, read_character);
    // Ctrl+W deletes the word before the cursor, as in a shell.
    ::el_set(line, EL_BIND, "^W", "ed-delete-prev-word", nullptr);
    // The wide call keeps these (static) names as given; the narrow one copies them and never frees the copies.
    ::el_wset(line, EL_ADDFN, L"quindle-complete", L"Complete the word before the cursor", complete_word);
    ::el_set(line, EL_BIND, "^I", "quindle-complete", nullptr);
  }
  ~Editor() {
    if (line) ::el_end(line);
    if (history) ::history_end(history);
  }
};

Editor& editor() {
  static Editor instance;
  return instance;
}

}  // namespace

std::optional<std::string> edit_line(std::string_view prompt, bool remember, ByteReader read_byte,
                                     const Completer& complete, std::string_view initial) {
  Editor& e = editor();
  if (e.line == nullptr) return std::nullopt;
  LocaleScope utf8(utf8_locale());
  e.state.reader = read_byte;
  e.state.complete = &complete;
  e.state.prompt.assign(prompt);
  // Raw mode before the prompt shows: keys typed the moment it appears must reach the
  // editor, not the terminal's line mode (which echoes them and turns Ctrl+D into a lost marker).
  ::el_set(e.line, EL_PREP_TERM, 1);
  if (!initial.empty()) {
    std::string start(initial);
    std::replace(start.begin(), start.end(), '\n', ' ');
    std::replace(start.begin(), start.end(), '\r', ' ');
    ::el_push(e.line, start.c_str());
  }
  int count = 0;
  const char* typed = ::el_gets(e.line, &count);
  e.state.complete = nullptr;
  if (typed == nullptr || count <= 0) return std::nullopt;
  std::string line(typed, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (remember && !line.empty()) {
    // Recalled as it shows: the editor draws a line's characters as they are, so a
    // pasted override or escape would otherwise act on the terminal when recalled.
    HistEvent event;
    ::history(e.history, &event, H_ENTER, text::visible_controls(line).c_str());
  }
  return line;
}

}  // namespace quindle::console
