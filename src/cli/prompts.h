// The console's answers to the agent loop: the consent prompt, its notices and the
// asker for a model's questions.
#pragma once

#include "core/base/lang.h"

#include "core/base/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace quindle::cli {

// Asks on standard input; y/yes/是 agree, anything else (end of input and Ctrl+C
// included) refuses. The answer is not kept for recall.
bool ask_consent(const ConsentRequest& request, Lang lang);

// Prints the notice before a consent question: what the model asks for, and the
// subject indented on its own line.
void show_notice(const ConsentRequest& request, Lang lang);

// The consent question in the interface language, naming the subject in full.
std::string consent_question(const ConsentRequest& request, Lang lang);

// Shows the question, its note and up to four numbered options; a number picks an
// option, any other text is the answer as typed. Empty at end of input.
std::string ask_question(const std::string& prompt, const std::vector<std::string>& options,
                         const std::string& note);

}  // namespace quindle::cli
