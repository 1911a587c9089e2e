/*
 * Puts consent requests and a model's questions on the console and turns the typed line into a
 * decision or an answer. Subjects, prompts, notes and options pass through console::untrusted
 * before they are shown. A failed read gives the cautious result: no consent, or an empty answer.
 */
#include "cli/prompts.h"

#include "cli/strings.h"

#include "cli/console.h"
#include "core/base/text.h"

#include <algorithm>

namespace quindle::cli {

namespace {

// The word completes string keys such as consent_overwrite and consent_notice_overwrite, so a new
// kind needs a case here and both strings; without the case it is worded as a command.
std::string_view kind_word(ConsentRequest::Kind kind) {
  switch (kind) {
    case ConsentRequest::Kind::powershell:
      return "powershell";
    case ConsentRequest::Kind::overwrite:
      return "overwrite";
    case ConsentRequest::Kind::command:
      break;
  }
  return "command";
}

}  // namespace

std::string consent_question(const ConsentRequest& request, Lang lang) {
  return format(lang, "consent_" + std::string(kind_word(request.kind)), {console::untrusted(request.subject)});
}

bool ask_consent(const ConsentRequest& request, Lang lang) {
  const auto answer =
      console::read_line(format(lang, "consent_prompt", {consent_question(request, lang)}), console::Recall::Forget);
  if (!answer.ok()) return false;
  const std::string word = text::to_lower(text::trim(answer.line));
  return word == "y" || word == "yes" || word == "是";
}

void show_notice(const ConsentRequest& request, Lang lang) {
  console::write(tr(lang, "consent_notice_" + std::string(kind_word(request.kind))) + "\n    " + console::untrusted(request.subject) + "\n");
}

std::string ask_question(const std::string& prompt, const std::vector<std::string>& options,
                         const std::string& note) {
  console::write("\n[助手提问] " + console::untrusted(prompt) + "\n");
  if (!text::is_blank(note)) console::write(console::untrusted(note) + "\n");
  const std::size_t shown = std::min<std::size_t>(options.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) {
    console::write("  " + std::to_string(i + 1) + ") " + console::untrusted(options[i]) + "\n");
  }
  console::write("  (或直接输入你的回答，回车发送)\n");
  const console::ReadResult read = console::read_line("你的回答> ");
  if (!read.ok()) return "";
  const std::string answer = text::trim(read.line);
  // Only numbers that were listed pick an option: with six options, 2 returns options[1], while 5
  // comes back as the typed text.
  if (const auto n = text::decimal_number(answer); n && *n >= 1 && *n <= shown) {
    return options[*n - 1];
  }
  return answer;
}

}  // namespace quindle::cli
