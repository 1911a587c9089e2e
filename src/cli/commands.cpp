/*
 * Splits a typed line into command and argument, and answers lookup, help and Tab completion from
 * one table of commands. Completion has two stages: up to the first space it matches command
 * names, and after it the command's own completer supplies candidates for the argument. Both
 * stages end in the same helper, which chooses between inserting text and showing choices.
 * Commands keep the order in which they were added, and that order shows in the help and the name
 * line.
 */
#include "cli/commands.h"

#include "cli/strings.h"
#include "core/base/text.h"

#include <algorithm>

namespace quindle::cli {

namespace {

// `words` must not be empty, since its first entry is the starting prefix; each word can then only
// shorten it.
std::string common_prefix(const std::vector<std::string>& words) {
  std::string prefix = words.front();
  for (const std::string& word : words) {
    std::size_t n = 0;
    while (n < prefix.size() && n < word.size() && prefix[n] == word[n]) ++n;
    prefix.resize(n);
  }
  // Never stop inside a UTF-8 sequence.
  while (!prefix.empty() && (static_cast<unsigned char>(prefix.back()) & 0xC0) == 0x80) prefix.pop_back();
  if (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0xC0) prefix.pop_back();
  return prefix;
}

// What Tab does with the candidates for `typed`: the rest of a single candidate (with
// `after_single` behind it), else the longer common start, else the choices, each
// from the word being completed on.
console::Completion completion_of(std::vector<std::string> candidates, std::string_view typed,
                                  std::string_view after_single) {
  console::Completion completion;
  if (candidates.empty()) return completion;
  // std::unique drops only neighbouring duplicates, so the sort must come first. It also puts the
  // choices in order.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() == 1) {
    // Cutting by length relies on the candidate starting with `typed`, so completers must return
    // the whole argument text, not just its ending.
    completion.insert = candidates.front().substr(typed.size()) + std::string(after_single);
    return completion;
  }
  const std::string prefix = common_prefix(candidates);
  // For "/t" with "/topic" and "/topics" the common start is "/topic", so "opic" is inserted; a
  // second Tab finds nothing longer and shows the choices.
  if (prefix.size() > typed.size()) {
    completion.insert = prefix.substr(typed.size());
    return completion;
  }
  // With "my no" typed, the last word starts at 3, so the candidate "my notes" is shown as
  // "notes".
  const std::size_t word_start = typed.rfind(' ') == std::string_view::npos ? 0 : typed.rfind(' ') + 1;
  for (const std::string& candidate : candidates) completion.choices.push_back(candidate.substr(word_start));
  return completion;
}

}  // namespace

std::optional<CommandLine> command_line(std::string_view line) {
  const std::string trimmed = text::trim(line);
  if (!trimmed.starts_with('/')) return std::nullopt;
  const std::size_t space = trimmed.find_first_of(" \t");
  const std::string name = trimmed.substr(0, space);
  // A lone "/" is no command. Only the name is searched for a second slash, so an argument may be
  // a path.
  if (name.size() < 2 || name.find('/', 1) != std::string::npos) return std::nullopt;
  return CommandLine{name, space == std::string::npos ? "" : text::trim(std::string_view(trimmed).substr(space))};
}

std::vector<std::string> starting_with(const std::vector<std::string>& words, std::string_view typed) {
  std::vector<std::string> found;
  for (const std::string& word : words) {
    if (word.starts_with(typed)) found.push_back(word);
  }
  return found;
}

void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

// The pointer leads into the table's vector, so a later add() may leave it dangling. With
// duplicate names, the first added wins.
const Command* CommandTable::find(std::string_view name) const {
  const auto found =
      std::find_if(commands_.begin(), commands_.end(), [name](const Command& command) { return command.name == name; });
  return found == commands_.end() ? nullptr : &*found;
}

std::string CommandTable::help(Lang lang) const {
  // Descriptions line up in one column; a longer usage puts its description on the next line.
  constexpr std::size_t kMaxColumn = 22;
  std::size_t column = 0;
  std::vector<std::string> usages;
  for (const Command& command : commands_) {
    usages.push_back(command.arguments.empty() ? command.name : command.name + " " + command.arguments);
    const std::size_t width = text::display_width(usages.back());
    if (width <= kMaxColumn) column = std::max(column, width);
  }
  std::string out;
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const std::size_t width = text::display_width(usages[i]);
    // With a column of 12, a usage 5 wide gets 9 spaces, so its description starts at 16, counting
    // the indent of 2. A usage that is too wide breaks the line and indents by the same 16.
    const std::string gap = width <= column ? std::string(column + 2 - width, ' ') : "\n" + std::string(column + 4, ' ');
    out += "  " + usages[i] + gap + tr(lang, commands_[i].help_key) + "\n";
  }
  return out;
}

std::string CommandTable::names() const {
  std::string out;
  for (const Command& command : commands_) out += (out.empty() ? "" : " ") + command.name;
  return out;
}

console::Completion CommandTable::complete(std::string_view before_cursor) const {
  if (!before_cursor.starts_with('/')) return {};
  const std::size_t space = before_cursor.find(' ');
  if (space == std::string_view::npos) {
    std::vector<std::string> names;
    for (const Command& command : commands_) {
      if (command.name.starts_with(before_cursor)) names.push_back(command.name);
    }
    const Command* single = names.size() == 1 ? find(names.front()) : nullptr;
    return completion_of(names, before_cursor, single && !single->arguments.empty() ? " " : "");
  }
  const Command* command = find(before_cursor.substr(0, space));
  if (command == nullptr || !command->complete) return {};
  const std::string_view typed = before_cursor.substr(space + 1);
  return completion_of(command->complete(typed), typed, "");
}

}  // namespace quindle::cli
