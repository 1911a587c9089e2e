// The console program's command line: --token=, --model=, -f/--file, --plain,
// -p/--print, --help, --version, the words of a question, and the QUINDLE_TOKEN
// environment variable. Every other option is ignored.
#pragma once

#include <string>
#include <vector>

namespace quindle::cli {

struct Arguments {
  std::string token;  // from --token= (a plain token or a harnelworkbench:// link), else QUINDLE_TOKEN
  std::string model;  // --model=: a model id or name to start with
  std::vector<std::string> files;  // -f PATH, --file PATH, --file=PATH: attached to the first message
  bool plain = false;  // --plain: replies as plain text even on a terminal
  std::string question;  // the arguments that are no option, joined by spaces
  bool print = false;    // -p, --print: one question, one reply, then the program ends
  bool help = false;
  bool version = false;
};

// Reads the arguments and overwrites the value of --token= in argv, so the token
// is no longer readable in the process list (/proc/<pid>/cmdline, ps).
Arguments parse_arguments(int argc, char** argv);

// One turn and out rather than the prompt: a question was given, or -p/--print.
bool one_shot(const Arguments& args);

std::string usage_text();
std::string version_text();

}  // namespace quindle::cli
