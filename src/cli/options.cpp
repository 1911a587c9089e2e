/*
 * Builds one Arguments value from the command line and the token environment variable, and holds
 * the fixed help and version texts. The parser walks the arguments once and reports no errors:
 * unknown options are dropped, and words without a leading dash build up the question. The
 * environment is consulted only after that walk, so --token= wins wherever it stands. Parsing has
 * to come before any child process starts, because it also removes the token from argv and the
 * environment.
 */
#include "cli/options.h"

#include "cli/startup.h"
#include "core/platform/process.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace quindle::cli {

namespace {

// The equals sign is part of the prefix, so the value must sit in the same argument: with --model
// x, the first argument is ignored and x becomes a word of the question.
constexpr std::string_view kTokenOption = "--token=";
constexpr std::string_view kModelOption = "--model=";

}  // namespace

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  bool token_given = false;
  // These are copies, so blanking argv below leaves the parsed text intact. The index runs one
  // behind argv: texts[0] pairs with argv[1].
  const std::vector<std::string> texts = process::arguments(argc, argv);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view arg = texts[i];
    if (arg.starts_with(kTokenOption)) {
      // Set even if the value is empty or a link that yields no token, so an explicit --token=
      // still keeps QUINDLE_TOKEN from being used.
      token_given = true;
      args.token = extract_token(std::string(arg.substr(kTokenOption.size()))).value_or("");
      // The kernel shows argv's own memory as the command line: blank it in place.
      if (static_cast<int>(i) + 1 < argc) {
        char* raw = argv[i + 1];
        // Measured before the first byte is zeroed. The option name stays: of the 11 bytes in
        // --token=abc, 8 are kept and 3 cleared.
        const std::size_t length = std::strlen(raw);
        if (length > kTokenOption.size()) std::memset(raw + kTokenOption.size(), '\0', length - kTokenOption.size());
      }
    } else if (arg.starts_with(kModelOption)) {
      args.model = std::string(arg.substr(kModelOption.size()));
    } else if ((arg == "-f" || arg == "--file") && i + 1 < texts.size()) {
      // Takes the next argument whatever it looks like, so -f --plain attaches a file named
      // --plain. As the last argument, -f fails the bounds test and is dropped.
      args.files.push_back(texts[++i]);
    } else if (arg.starts_with("--file=")) {
      args.files.emplace_back(arg.substr(7));
    } else if (arg == "--plain") {
      args.plain = true;
    } else if (arg == "-p" || arg == "--print") {
      args.print = true;
    } else if (!arg.starts_with("-")) {
      args.question += (args.question.empty() ? "" : " ") + std::string(arg);
    } else if (arg == "--help") {
      // Parsing goes on after this flag, so a token later on the line is still blanked. With
      // --version as well, main shows only the help.
      args.help = true;
    } else if (arg == "--version") {
      args.version = true;
    }
  }
  if (!token_given) {
    // The value is copied into a string before the variable is removed below, since getenv's
    // pointer may not outlive that. An empty variable counts as absent.
    if (const char* value = std::getenv("QUINDLE_TOKEN"); value != nullptr && *value != '\0') {
      args.token = extract_token(value).value_or("");
    }
  }
  // Commands the model runs inherit the environment: they must not see the token.
  process::unset_variable("QUINDLE_TOKEN");
  return args;
}

// Files alone do not count: -f without a question or --print opens the prompt.
bool one_shot(const Arguments& args) { return args.print || !args.question.empty(); }

// QUINDLE_VERSION must expand to a string literal, as the pieces are joined at compile time.
std::string version_text() { return "quindle-cli " QUINDLE_VERSION "\n"; }

// main prints this before the configuration is read, so no interface language is known yet.
// Nothing here is derived from the parser: a new option needs its line added by hand.
std::string usage_text() {
  return "Usage: quindle-cli [OPTIONS] [-f FILE]...\n"
         "       quindle-cli [OPTIONS] [-f FILE]... [-p] QUESTION...\n"
         "       COMMAND | quindle-cli [OPTIONS] -p\n"
         "\n"
         "Quindle, a personal AI work assistant, in the console. With a question (or -p and\n"
         "the question on standard input) it answers once: the reply alone on standard\n"
         "output, errors on standard error and a non-zero exit status on failure; the turn\n"
         "is recorded in the model's topic as at the prompt. One-shot runs sign in with the\n"
         "saved session (or --token=) and never ask.\n"
         "\n"
         "Options:\n"
         "  --token=TOKEN   sign in with a session token (or a harnelworkbench:// link)\n"
         "  --model=MODEL   start with this model (its id or name) instead of the menu\n"
         "  -p, --print     answer one question and exit\n"
         "  -f, --file FILE attach a file (text, image or PDF) to the first message; repeatable;\n"
         "                  - reads standard input\n"
         "  --plain         show replies as plain text, without terminal styles\n"
         "  --help          show this help and exit\n"
         "  --version       show the program name and version and exit\n"
         "\n"
         "Environment:\n"
         "  QUINDLE_TOKEN        the session token when there is no --token=\n"
         "  QUINDLE_AUTH_BASE    the account service\n"
         "  QUINDLE_PYTHON       the interpreter for model scripts\n"
         "  HTTPS_PROXY          a proxy for the model servers\n"
         "  NO_COLOR             when set, replies are shown as plain text\n"
         "\n"
         "At the you> prompt (Tab completes commands and their arguments):\n"
         "  /help                list the commands\n"
         "  /exit                quit (also Ctrl+D on an empty line, or Ctrl+C)\n"
         "  /model [MODEL]       switch model (the menu when none is named)\n"
         "  /agent               agent mode on/off (the model may run commands, read and write files)\n"
         "  /clear               clear this conversation's context and recall\n"
         "  /whoami              show the signed-in account\n"
         "  /topic [NAME]        switch to a topic (alone: show the current one)\n"
         "  /topics              list this account's topics\n"
         "  /recall              load the topic's history as context again\n"
         "  /retry [MODEL]       run the last turn again (with another model if named)\n"
         "  /edit                change the last prompt and send it again\n"
         "  /fork NAME           start topic NAME from this topic's newest path\n"
         "  /search WORDS        search every topic (\"a phrase\" as written)\n"
         "  /attach PATH...      attach files to the next message (Tab completes file names)\n"
         "  /attachments         list what waits;  /detach N  or  /detach all  removes\n"
         "  /export [FILE]       the topic as Markdown (.md), JSON (.json) or HTML (.html);\n"
         "                       by default exports/<topic>-<date>_<time>.md\n"
         "  /cloud [add | edit N | remove N]   list and change cloud models\n"
         "  /mcp [revoke [TOOL] | secret NAME | enable SERVER | disable SERVER | reload]\n"
         "                       tool servers: state, grants, secrets\n"
         "  /lang zh|en          switch the interface language\n"
         "  /reset-account-data  erase this account's local data (session, quota, topics)\n"
         "\n"
         "Files live in the base folder (next to the program in a portable copy, the user's\n"
         "data folder when installed): config.json (settings, cloud models), mcp.json (tool\n"
         "servers), history/<account>/ (each topic's transcripts), attachments/ (attached\n"
         "files, one copy each), models/ (external model programs), exports/. Session token\n"
         "and API keys are kept in the system's credential store.\n";
}

}  // namespace quindle::cli
