/*
 * Carries out the actions a model asks for, either as marked lines inside its reply or as native
 * calls by name, through the function objects of a Toolbox. parse_directives walks the reply line
 * by line, puts a header and a result in place of a directive, and gathers the results in a log;
 * execute_tool dispatches one native call and returns its text. Both ways share one gate: commands
 * that look destructive and writes onto files with content go first to the notice and then to the
 * consent function. A refusal comes back as text for the model in place of a result, so callers
 * need no separate error path.
 */
#include "core/agent/directives.h"

#include <chrono>

#include "core/agent/mcp/shaping.h"
#include "core/base/text.h"

#include <vector>

namespace quindle::directives {

namespace {

using Kind = ConsentRequest::Kind;

// Native calls and directives tell the model not to retry in slightly different words.
constexpr std::string_view NATIVE_CMD_REFUSAL = "BLOCKED_BY_USER: 用户拒绝执行删除操作，请勿重试该命令。";
// guard_command returns this one for !cmd and !ps alike; execute_tool uses the native wording
// above.
constexpr std::string_view DIRECTIVE_CMD_REFUSAL = "BLOCKED_BY_USER: 用户拒绝执行删除操作，请勿重试。";
// execute_tool returns this as the result. parse_directives shows it in the text, while its log
// entry holds the bare BLOCKED_BY_USER.
constexpr std::string_view WRITE_REFUSAL = "BLOCKED_BY_USER: 用户拒绝覆盖文件，请勿重试。";

// Tells the notice, then asks.
bool ask_with_notice(Kind kind, const std::string& subject, const ConsentFn& ask, const NoticeFn& notice) {
  const ConsentRequest request{kind, subject};
  // The notice goes out even when `ask` is empty, so the user still learns of an action that is
  // then refused.
  if (notice) notice(request);
  // Calling an empty std::function throws, so it is tested first and counts as a refusal.
  return ask && ask(request);
}

// The toolbox's own check decides, so a replaced toolbox also controls when the question comes up.
// A target it does not report is written without asking.
bool needs_write_consent(const std::string& path, const Toolbox& toolbox) {
  return toolbox.file_exists_nonempty(path);
}

bool ask_write(const std::string& path, const ConsentFn& ask, const Toolbox& toolbox) {
  // The question names the absolute path, so the user sees which folder a relative one lands in.
  // The write itself still gets the path as the model gave it.
  const std::string absolute = text::from_path(tools::absolute_path(path));
  return ask_with_notice(Kind::overwrite, absolute, ask, toolbox.notice);
}

// The fallback stands in for a missing key or for arguments that are no object, not for null. With
// list_dir, {} gives "." but {"path": null} gives the empty text.
std::string argument(const json& args, std::string_view key, std::string_view fallback) {
  if (!args.is_object()) return std::string(fallback);
  const auto it = args.find(std::string(key));
  return it == args.end() ? std::string(fallback) : argument_text(*it);
}

// Keeps empty lines and the piece after the last newline: "a\n" gives "a" and "", and an empty
// text gives one empty line. Plain text can therefore be put together again unchanged.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      return lines;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Newlines go between lines and not after the last, so a !write body of "a" and "b" becomes "a\nb"
// without a final newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// The argument of a directive line when its trimmed form starts with `prefix`.
std::optional<std::string> directive_argument(const std::string& trimmed, std::string_view prefix) {
  // compare takes no more characters than there are, so a line shorter than the prefix is unequal,
  // not out of range. The prefixes end in a blank that trimming removes from a bare "!ls", which
  // therefore stays plain text.
  if (trimmed.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return text::trim(std::string_view(trimmed).substr(prefix.size()));
}

}  // namespace

// The prefixes repeat those parse_directives tests, so a new directive has to be added in both
// places.
bool is_directive(std::string_view line) {
  static constexpr std::string_view kStarts[] = {"!cmd ", "!ps ", "!read ", "!ls ", "!calc ", "!write ", "!mcp "};
  const std::string trimmed = text::trim(line);
  for (const std::string_view start : kStarts) {
    if (directive_argument(trimmed, start)) return true;
  }
  return false;
}

std::string argument_text(const json& value) {
  // Taken raw, because dump() would add quotes and escapes to the command or path.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  return jsonutil::dump_readable(value);
}

std::pair<std::string, std::string> guard_command(const std::string& cmd, const ToolFn& runner, const std::string& tag,
                                               const ConsentFn& ask, const NoticeFn& notice) {
  // The order matters: the question is put only when the command looks destructive, and the runner
  // is not reached after a refusal. A refused script with the tag "ps" gets the header "[ps
  // BLOCKED_BY_USER]" followed by the script.
  if (tools::looks_destructive(cmd) && !ask_with_notice(Kind::command, cmd, ask, notice)) {
    return {"[" + tag + " BLOCKED_BY_USER] " + cmd, std::string(DIRECTIVE_CMD_REFUSAL)};
  }
  return {"[" + tag + "] " + cmd, runner(cmd)};
}

// An argument the model left out reaches the tool as empty text, or as "." for list_dir, so the
// tools have to cope with both.
std::string execute_tool(const std::string& name, const json& args, const ConsentFn& ask, const Toolbox& toolbox) {
  if (name == "run_cmd") {
    const std::string command = argument(args, "command", "");
    if (tools::looks_destructive(command) && !ask_with_notice(Kind::command, command, ask, toolbox.notice)) {
      return std::string(NATIVE_CMD_REFUSAL);
    }
    return toolbox.run_cmd(command);
  }
  if (name == "run_powershell") {
    const std::string script = argument(args, "script", "");
    if (tools::looks_destructive(script) && !ask_with_notice(Kind::powershell, script, ask, toolbox.notice)) {
      return std::string(NATIVE_CMD_REFUSAL);
    }
    return toolbox.run_powershell(script);
  }
  if (name == "write_file") {
    const std::string path = argument(args, "path", "");
    const std::string content = argument(args, "content", "");
    if (needs_write_consent(path, toolbox) && !ask_write(path, ask, toolbox)) return std::string(WRITE_REFUSAL);
    return toolbox.write_file(path, content);
  }
  if (name == "read_file") return toolbox.read_file(argument(args, "path", ""));
  if (name == "list_dir") return toolbox.list_dir(argument(args, "path", "."));
  if (name == "calc") return toolbox.calc(argument(args, "expression", ""));
  // Returned as a result like any other, so the model can read which name was wrong.
  return "ERR: unknown tool " + name;
}

std::pair<std::string, ToolLog> parse_directives(const std::string& text, const ConsentFn& ask,
                                                 const Toolbox& toolbox, std::vector<ActionDetail>* details) {
  const std::vector<std::string> lines = split_lines(text);
  // Lines go straight into the text handed back: a tool result is copied once, into
  // it, and then moved into the log.
  std::string out;
  // A flag and not out.empty(): when the first line is itself empty, the next one still needs its
  // newline.
  bool first_line = true;
  const auto add_line = [&out, &first_line](std::string_view line) {
    if (!first_line) out += '\n';
    first_line = false;
    out += line;
  };
  ToolLog log;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string trimmed = text::trim(lines[i]);
    // Moved on before the branches, because !write reads its body from here; the plain-text branch
    // goes back to i - 1.
    ++i;
    const auto started = std::chrono::steady_clock::now();
    // note_action compares against this size; a plain line leaves the log as it was and so gets no
    // detail.
    const std::size_t logged = log.size();
    json arguments = json::object();
    // Runs after each line: an action it ran gets its arguments and time.
    const auto note_action = [&] {
      if (!details || log.size() == logged) return;
      const auto took = std::chrono::steady_clock::now() - started;
      // Moves the arguments out, so it has to come last for a line. The time includes waiting for
      // the user's consent, since the clock started before the branch.
      details->push_back({std::move(arguments), std::chrono::duration_cast<std::chrono::milliseconds>(took).count()});
    };
    if (auto cmd = directive_argument(trimmed, "!cmd ")) {
      arguments["command"] = *cmd;
      auto [header, result] = guard_command(*cmd, toolbox.run_cmd, "cmd", ask, toolbox.notice);
      add_line(header);
      add_line(result);
      log.emplace_back("cmd", std::move(result));
    } else if (auto script = directive_argument(trimmed, "!ps ")) {
      arguments["script"] = *script;
      // Directives use the command texts for scripts too.
      auto [header, result] = guard_command(*script, toolbox.run_powershell, "ps", ask, toolbox.notice);
      add_line(header);
      add_line(result);
      log.emplace_back("ps", std::move(result));
    } else if (auto path = directive_argument(trimmed, "!read ")) {
      arguments["path"] = *path;
      std::string result = toolbox.read_file(*path);
      add_line("[read] " + *path);
      add_line(result);
      log.emplace_back("read", std::move(result));
    } else if (auto folder = directive_argument(trimmed, "!ls ")) {
      arguments["path"] = *folder;
      std::string result = toolbox.list_dir(*folder);
      add_line("[ls] " + *folder);
      add_line(result);
      log.emplace_back("ls", std::move(result));
    } else if (auto expression = directive_argument(trimmed, "!calc ")) {
      arguments["expression"] = *expression;
      std::string result = toolbox.calc(*expression);
      // Expression and result share one line: for 2+3 and a tool that returns 5, it reads "[calc]
      // 2+3 = 5".
      add_line("[calc] " + *expression + " = " + result);
      log.emplace_back("calc", std::move(result));
    } else if (auto call = toolbox.mcp ? directive_argument(trimmed, "!mcp ") : std::nullopt) {
      arguments["call"] = *call;
      std::string result = toolbox.mcp(*call);
      // A refusal shows only in the text that came back, since `ask` is not passed to this tool;
      // the comparison picks the header.
      add_line((result == mcp::kRefusalText ? "[mcp BLOCKED_BY_USER] " : "[mcp] ") + *call);
      add_line(result);
      log.emplace_back("mcp", std::move(result));
    } else if (auto target = directive_argument(trimmed, "!write ")) {
      // The body runs to a line that trims to !endwrite, or to the end of the reply. Directives
      // inside it are content and are not carried out. It is read before consent is asked, so that
      // after a refusal its lines are not taken for directives.
      std::vector<std::string> body;
      while (i < lines.size()) {
        const std::string& line = lines[i++];
        if (text::trim(line) == "!endwrite") break;
        body.push_back(line);
      }
      arguments["path"] = *target;
      if (needs_write_consent(*target, toolbox) && !ask_write(*target, ask, toolbox)) {
        add_line("[write BLOCKED_BY_USER] " + *target);
        add_line(WRITE_REFUSAL);
        log.emplace_back("write", "BLOCKED_BY_USER");
        // The continue below skips the call at the end of the loop; without this one, details
        // would fall one entry behind the log. A refused write has its path there but no content.
        note_action();
        continue;
      }
      std::string content = join_lines(body);
      std::string result = toolbox.write_file(*target, content);
      arguments["content"] = std::move(content);
      add_line("[write] " + *target);
      add_line(result);
      log.emplace_back("write", std::move(result));
    } else {
      // The untrimmed line, so indentation in plain text survives.
      add_line(lines[i - 1]);
    }
    note_action();
  }
  return {std::move(out), std::move(log)};
}

}  // namespace quindle::directives
