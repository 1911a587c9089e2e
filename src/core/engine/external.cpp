/*
 * Runs a model that is a local program: the conversation goes to it as one JSON object on its
 * input, and what it prints becomes the reply. external_reply drives this: it builds the input,
 * picks the command and runs it, then rules out a failed start, a stop and a timeout, in that
 * order, before it decodes the output and looks for a "reply" text. Failures come back inside the
 * EngineReply, all under the kind external_program.
 */
#include "core/engine/external.h"

#include "core/base/attachment.h"
#include "core/engine/modelman.h"
#include "core/platform/process.h"
#include "core/base/codepage.h"
#include "core/base/text.h"

#include <memory>
#include <optional>
#include <string_view>

namespace quindle::engine {

namespace {

// Carriage-return line ends, alone or before a line feed, read as line feeds.
std::string normalize_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    // Skips the line feed of a pair, so that "\r\n" gives one line end and not two.
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

EngineReply failure(const std::string& description) {
  EngineReply reply;
  reply.failure = {FailureKind::external_program, 0, description};
  return reply;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: 1050 ms leaves 50, "1050" without its first digit is "050",
    // and the result is "1.05". The loop below must end, since a remainder other than zero has a
    // digit other than zero.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    s += "." + fraction;
  }
  return s;
}

std::vector<std::string> command_line(const ModelConfig& model_cfg) {
  std::vector<std::string> command = model_cfg.command;
  // The script name is relative: external_reply makes the model's path the working directory, and
  // the interpreter finds it there.
  if (command.empty()) return {modelman::python_interpreter(), "model.py"};
  // Only these two bare names are replaced; a full path or a versioned name runs as configured.
  if (command[0] == "python" || command[0] == "python3") command[0] = modelman::python_interpreter();
  return command;
}

bool runs_python(const std::vector<std::string>& command) {
  // The stem drops folder and extension, so "python.exe" counts as "python". The answer only
  // decides how a failed start is worded.
  return !command.empty() && text::from_path(text::to_path(command.front()).stem()).starts_with("python");
}

// The reply in the program's output: stdout, else stderr, else a fixed mark; a
// JSON object's "reply" text when it has one.
std::string reply_from_output(const std::string& out, const std::string& err) {
  std::string output = text::trim(out);
  if (output.empty()) output = text::trim(err);
  if (output.empty()) return "[no output]";
  // Output of {"reply": "ok"} gives "ok"; an object without a string under "reply" is returned
  // whole, as is output that is not JSON.
  if (auto parsed = jsonutil::parse(output); parsed && parsed->is_object()) {
    if (const json* reply = jsonutil::get_member(*parsed, "reply"); reply && reply->is_string()) {
      return reply->get<std::string>();
    }
  }
  return output;
}

}  // namespace

json external_input(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages) {
  json input = json::object();
  input["model"] = model_cfg.name;
  input["prompt"] = messages.empty() ? std::string() : message_content(messages.back());
  json history = json::array();
  // The last message stays out because it is the prompt. Writing the test as i + 1 also holds for
  // an empty list, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) history.push_back(messages[i]);
  input["history"] = std::move(history);
  input["agent"] = true;
  // The files handed over with the prompt, with their paths (see engine::chat).
  if (const json* attachments = messages.empty() ? nullptr : jsonutil::get_member(messages.back(), ATTACHMENTS_MEMBER)) {
    input[ATTACHMENTS_MEMBER] = *attachments;
  }
  return input;
}

std::string external_input_text(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages) {
  return jsonutil::dump_ascii(external_input(model_cfg, messages));
}

EngineReply external_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages) {
  return external_reply(model_cfg, messages, ExternalOptions{});
}

EngineReply external_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                           const ExternalOptions& options) {
  const std::string code_page = options.code_page.empty() ? process::system_code_page() : options.code_page;
  process::Options run_options;
  run_options.working_directory = text::to_path(model_cfg.path);
  run_options.input = external_input_text(model_cfg, messages);
  run_options.time_limit = options.time_limit;
  run_options.stop = options.stop;
  // What the program prints is the reply itself, taken whole.
  run_options.output_limit = 0;
  const std::vector<std::string> command = command_line(model_cfg);
  const process::Result result = process::run(command, run_options);
  if (!result.started() && runs_python(command)) {
    return failure("this model is a Python script and no Python interpreter was found: install Python 3 (python3 "
                   "or python on PATH) or name one in QUINDLE_PYTHON (" + result.error + ")");
  }
  if (!result.started()) return failure(result.error);
  // Checked before the timeout and the decoding, because output cut short by a stop may end inside
  // a character and would be reported as invalid text. A stop set just as the program ends by
  // itself still counts as one.
  if (options.stop && options.stop->is_set()) {
    EngineReply stopped;
    stopped.stopped = true;
    return stopped;
  }
  if (result.timed_out()) {
    return failure("the model program did not finish within " + seconds_text(options.time_limit) +
                   " seconds and was stopped");
  }

  const auto out = codepage::decode(result.out, code_page);
  if (!out) return failure("the model program's output is not valid " + code_page + " text");
  std::string err;
  if (text::is_blank(*out)) {
    // Standard error matters only when standard output says nothing.
    auto decoded = codepage::decode(result.err, code_page);
    if (!decoded) return failure("the model program's error output is not valid " + code_page + " text");
    err = std::move(*decoded);
  }
  return {reply_from_output(normalize_line_ends(*out), normalize_line_ends(err)), {}, false};
}

}  // namespace quindle::engine
