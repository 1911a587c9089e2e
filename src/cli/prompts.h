// The console's answers to the agent loop: the consent prompt, its notices and the
// asker for a model's questions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quindle::cli {

// Asks on standard input; y/yes/是 agree, anything else (end of input and Ctrl+C
// included) refuses. The answer is not kept for recall.
bool ask_consent(const std::string& question);

// Prints a consent notice as it comes.
void show_notice(std::string_view text);

// Shows the question, its note and up to four numbered options; a number picks an
// option, any other text is the answer as typed. Empty at end of input.
std::string ask_question(const std::string& prompt, const std::vector<std::string>& options,
                         const std::string& note);

}  // namespace quindle::cli
