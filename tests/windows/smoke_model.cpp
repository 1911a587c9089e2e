// An external model program for the console smoke test: the Windows stand-in for a
// Python model script, as a Python for Windows cannot be assumed under wine. It reads the
// round's JSON from standard input and answers in plain text.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

int main() {
  // Byte-exact pipes: the reply's line ends are Quindle's business, not the C runtime's.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  const auto round = nlohmann::json::parse(input, nullptr, false);
  if (round.is_discarded() || !round.contains("prompt")) {
    std::cerr << "smoke_model: no prompt in the input\n";
    return 1;
  }
  std::cout << "model.exe heard: " << round["prompt"].get<std::string>() << " (history "
            << round.value("history", nlohmann::json::array()).size() << ")\n";
  return 0;
}
