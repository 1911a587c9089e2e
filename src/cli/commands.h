// The console's slash commands: one table of names, help lines and argument
// completers, from which /help, the banner, Tab completion and the answer to an
// unknown command all come.
#pragma once

#include "core/base/lang.h"

#include "cli/console.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::cli {

// Whether the prompt loop goes on after a command.
enum class Next { prompt, leave };

struct Command {
  std::string name;       // with its slash: "/topic"
  std::string arguments;  // as shown in /help: "NAME", "[FILE]"; empty: none
  std::string help_key;   // the string table key of its one-line description
  std::function<Next(const std::string& argument)> run;
  // Candidates for the argument typed so far (everything after the name and its
  // space); each candidate is that text completed. Empty: no completion.
  std::function<std::vector<std::string>(std::string_view typed)> complete;
};

// A line meant as a command: "/" then a word without a further "/" (so "/usr/bin"
// stays a message); the name and the argument after it, trimmed.
struct CommandLine {
  std::string name;
  std::string argument;
};
std::optional<CommandLine> command_line(std::string_view line);

// Candidates among `words` that start with `typed`.
std::vector<std::string> starting_with(const std::vector<std::string>& words, std::string_view typed);

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;

  // Every command with its arguments and description, one line each.
  std::string help(Lang lang) const;
  // The names of every command on one line, for the banner.
  std::string names() const;
  // What Tab does to `before_cursor`: the text to insert, or the choices to show.
  console::Completion complete(std::string_view before_cursor) const;

 private:
  std::vector<Command> commands_;
};

}  // namespace quindle::cli
