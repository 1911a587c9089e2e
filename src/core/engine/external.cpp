#include "core/engine/external.h"

#include "core/engine/modelman.h"
#include "core/platform/process.h"
#include "core/base/text.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>
#include <string_view>

namespace quindle::engine {

namespace {

using ConverterPtr = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

// A converter that stops at the first character or byte it cannot map, so that
// nothing is silently replaced.
ConverterPtr strict_converter(const std::string& code_page) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr conv(ucnv_open(code_page.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status)) return ConverterPtr(nullptr, &ucnv_close);
  ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return ConverterPtr(nullptr, &ucnv_close);
  return conv;
}

// Bytes in the code page as UTF-8, or nullopt when they are not valid text in it.
std::optional<std::string> decode(const std::string& bytes, const std::string& code_page) {
  if (bytes.empty()) return std::string();
  ConverterPtr conv = strict_converter(code_page);
  if (!conv) return std::nullopt;
  const auto length = static_cast<int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  const int32_t size = ucnv_toUChars(conv.get(), nullptr, 0, bytes.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString unicode;
  UChar* buffer = unicode.getBuffer(size + 1);
  status = U_ZERO_ERROR;
  ucnv_reset(conv.get());
  const int32_t written = ucnv_toUChars(conv.get(), buffer, size + 1, bytes.data(), length, &status);
  unicode.releaseBuffer(U_SUCCESS(status) ? written : 0);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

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
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    s += "." + fraction;
  }
  return s;
}

std::vector<std::string> command_line(const ModelConfig& model_cfg) {
  std::vector<std::string> command = model_cfg.command;
  if (command.empty()) return {modelman::python_interpreter(), "model.py"};
  if (command[0] == "python" || command[0] == "python3") command[0] = modelman::python_interpreter();
  return command;
}

bool runs_python(const std::vector<std::string>& command) {
  return !command.empty() && text::from_path(text::to_path(command.front()).stem()).starts_with("python");
}

// The reply in the program's output: stdout, else stderr, else a fixed mark; a
// JSON object's "reply" text when it has one.
std::string reply_from_output(const std::string& out, const std::string& err) {
  std::string output = text::trim(out);
  if (output.empty()) output = text::trim(err);
  if (output.empty()) return "[no output]";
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
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) history.push_back(messages[i]);
  input["history"] = std::move(history);
  input["agent"] = true;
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
  if (options.stop && options.stop->is_set()) {
    EngineReply stopped;
    stopped.stopped = true;
    return stopped;
  }
  if (result.timed_out()) {
    return failure("the model program did not finish within " + seconds_text(options.time_limit) +
                   " seconds and was stopped");
  }

  const auto out = decode(result.out, code_page);
  if (!out) return failure("the model program's output is not valid " + code_page + " text");
  std::string err;
  if (text::is_blank(*out)) {
    // Standard error matters only when standard output says nothing.
    auto decoded = decode(result.err, code_page);
    if (!decoded) return failure("the model program's error output is not valid " + code_page + " text");
    err = std::move(*decoded);
  }
  return {reply_from_output(normalize_line_ends(*out), normalize_line_ends(err)), {}, false};
}

}  // namespace quindle::engine
