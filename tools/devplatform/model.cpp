/*
 * Plays a chat model by rule: script_turn looks at the last message of a request and picks
 * reasoning, text and tool calls by keyword. The resulting turn is then rendered either as one
 * JSON reply or as a list of server-sent events, both carrying the same content. Nothing is kept
 * between requests, so equal requests get equal answers.
 */
#include "model.h"

#include "core/base/text.h"

#include <algorithm>

namespace quindle::devplatform {
namespace {

// Only the newest message counts; earlier ones do not influence the answer. With no messages,
// `role` is left as the caller set it.
std::string _last_text(const json& messages, std::string& role) {
  if (!messages.is_array() || messages.empty()) return "";
  const json& last = messages.back();
  role = jsonutil::get_string(last, "role");
  return jsonutil::get_string(last, "content");
}

// The part of the prompt after `keyword`, without blanks and a closing "?" or ".".
std::string _after(const std::string& prompt, const std::string& lowered, const std::string& keyword) {
  // The position found in `lowered` is used on `prompt`, which works because both have the same
  // byte offsets. "Calculate 2+3?" is cut after byte 9, leaving "2+3?" and, after the loop, "2+3".
  // The keyword must be present.
  std::string rest = text::trim(prompt.substr(lowered.find(keyword) + keyword.size()));
  while (!rest.empty() && (rest.back() == '?' || rest.back() == '.')) rest.pop_back();
  // Trims again for prompts such as "2+3 ?", where removing the mark leaves a blank at the end.
  return text::trim(rest);
}

// Counts the steps from blank to non-blank, so runs of blanks do not add words: "a  b" gives 2.
int _word_count(const std::string& text) {
  int words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// Pieces of at most a few code points, so clients see the reply grow.
std::vector<std::string> _pieces(const std::string& text) {
  // Counted in code points, not bytes, so no UTF-8 sequence is split between events. 30 code
  // points give pieces of 12, 12 and 6; empty text gives none.
  constexpr std::size_t kPiece = 12;
  const std::u32string all = text::to_u32(text);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < all.size(); at += kPiece) {
    pieces.push_back(text::to_utf8(std::u32string_view(all).substr(at, kPiece)));
  }
  return pieces;
}

json _chunk(json delta, const json& finish_reason) {
  return {{"id", "chatcmpl-dev"},
          {"object", "chat.completion.chunk"},
          {"model", MODEL_ID},
          {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

// The blank line at the end is what closes a server-sent event.
std::string _event(const json& payload) { return "data: " + jsonutil::dump_ascii(payload) + "\n\n"; }

// The prompt count is a fixed 10, whatever was sent; a turn of 9 completion tokens totals 19.
json _usage(const ScriptedTurn& turn) {
  return {{"prompt_tokens", 10}, {"completion_tokens", turn.completion_tokens},
          {"total_tokens", 10 + turn.completion_tokens}};
}

}  // namespace

ScriptedTurn script_turn(const json& request) {
  const json* messages = jsonutil::get_member(request, "messages");
  const json* tools = jsonutil::get_member(request, "tools");
  // Decides the form of a tool request: structured calls when the client offered tools, otherwise
  // a text command such as "!ls ." in the content for the file and calculator prompts.
  const bool native_tools = tools != nullptr && tools->is_array() && !tools->empty();
  std::string role;
  const std::string prompt = messages != nullptr ? _last_text(*messages, role) : "";
  // ASCII-only lowering keeps byte offsets equal to the prompt's.
  std::string lowered = prompt;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });

  ScriptedTurn turn;
  // Must stay the first branch. A tool result may itself contain "list files" or "calculate", and
  // would then set off another call instead of ending the round.
  if (role == "tool" || prompt.rfind("[tool results]", 0) == 0) {
    turn.reasoning = "The tool has answered; a short summary is enough.";
    turn.content = "Done. The tool returned:\n" + text::cut(prompt, 300);
  } else if (lowered.find("list files") != std::string::npos) {
    turn.reasoning = "The user wants to see the files here, so I will list the current folder.";
    if (native_tools) {
      turn.calls.push_back({"call_dev_1", "list_dir", {{"path", "."}}});
    } else {
      turn.content = "!ls .";
    }
  } else if (lowered.rfind("mcp ", 0) == 0) {
    // "mcp <tool> <JSON arguments>": a call of one of the user's tool-server tools.
    const std::string rest = text::trim(std::string_view(prompt).substr(4));
    // For "mcp echo {"a":1}" the name is "echo" and the remainder is parsed as arguments. Without
    // a blank the whole rest is the name and the arguments default to "{}"; text that does not
    // parse becomes an empty object below.
    const std::string name = rest.substr(0, rest.find(' '));
    const auto arguments = jsonutil::parse(rest.size() > name.size() ? rest.substr(name.size()) : "{}");
    turn.reasoning = "The user asked for a tool of a tool server.";
    if (native_tools) {
      turn.calls.push_back({"call_dev_1", name, arguments ? *arguments : json::object()});
    } else {
      turn.content = "No tools were offered.";
    }
  } else if (lowered.find("calculate") != std::string::npos) {
    std::string expression = _after(prompt, lowered, "calculate");
    if (expression.empty()) expression = "6*7";
    turn.reasoning = "This is arithmetic; the calculator gives an exact answer.";
    if (native_tools) {
      turn.calls.push_back({"call_dev_1", "calc", {{"expression", expression}}});
    } else {
      turn.content = "!calc " + expression;
    }
  } else if (lowered.find("markdown") != std::string::npos) {
    turn.reasoning = "The user wants to see formatted text; a short sample of each element.";
    turn.content = MARKDOWN_SAMPLE;
  } else {
    turn.reasoning = "A plain message; no tool is needed, I will answer directly.";
    turn.content = "Hello from the Quindle dev model. You said: " + prompt;
  }
  // Counts words rather than real tokens, and tool calls add nothing: a native calculator turn has
  // 9 words of reasoning and no content, so 9.
  turn.completion_tokens = std::max(1, _word_count(turn.reasoning) + _word_count(turn.content));
  return turn;
}

std::vector<std::string> stream_events(const ScriptedTurn& turn, bool include_usage) {
  std::vector<std::string> events;
  // The role comes alone in the first chunk; the later deltas leave it out.
  events.push_back(_event(_chunk({{"role", "assistant"}}, nullptr)));
  for (const std::string& piece : _pieces(turn.reasoning)) {
    events.push_back(_event(_chunk({{"reasoning_content", piece}}, nullptr)));
  }
  for (const std::string& piece : _pieces(turn.content)) {
    events.push_back(_event(_chunk({{"content", piece}}, nullptr)));
  }
  for (std::size_t i = 0; i < turn.calls.size(); ++i) {
    const ScriptedCall& call = turn.calls[i];
    // Name first, then the arguments in two fragments, as real servers send them.
    const std::string arguments = jsonutil::dump_ascii(call.arguments);
    // The text is ASCII, so a cut at any byte is a whole character. "{}" is sent as "{" and "}",
    // which means a client has to join the fragments before parsing them.
    const std::size_t half = arguments.size() / 2;
    // The index ties the fragments of one call together, since the argument chunks carry neither
    // id nor name.
    const json index = static_cast<int>(i);
    events.push_back(_event(_chunk(
        {{"tool_calls", json::array({{{"index", index}, {"id", call.id}, {"type", "function"},
                                      {"function", {{"name", call.name}, {"arguments", ""}}}}})}},
        nullptr)));
    for (const std::string& part : {arguments.substr(0, half), arguments.substr(half)}) {
      events.push_back(_event(_chunk(
          {{"tool_calls", json::array({{{"index", index}, {"function", {{"arguments", part}}}}})}}, nullptr)));
    }
  }
  // An empty delta with the finish reason closes the choice; until here the reason was null.
  events.push_back(_event(_chunk(json::object(), turn.calls.empty() ? "stop" : "tool_calls")));
  if (include_usage) {
    // Follows the finishing chunk and has an empty "choices" array, so clients must not assume a
    // first choice in each event.
    events.push_back(_event({{"id", "chatcmpl-dev"}, {"object", "chat.completion.chunk"}, {"model", MODEL_ID},
                             {"choices", json::array()}, {"usage", _usage(turn)}}));
  }
  // Written directly because the end marker is not JSON.
  events.push_back("data: [DONE]\n\n");
  return events;
}

json blocking_reply(const ScriptedTurn& turn) {
  json message = {{"role", "assistant"}, {"content", turn.content}, {"reasoning_content", turn.reasoning}};
  // The "tool_calls" key is present only when there are calls, in step with the finish reason
  // below. Arguments go out as a string of JSON text, not as a nested object, as in the streamed
  // form.
  if (!turn.calls.empty()) {
    json calls = json::array();
    for (const ScriptedCall& call : turn.calls) {
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", jsonutil::dump_ascii(call.arguments)}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  return {{"id", "chatcmpl-dev"},
          {"object", "chat.completion"},
          {"model", MODEL_ID},
          {"choices", json::array({{{"index", 0},
                                    {"message", std::move(message)},
                                    {"finish_reason", turn.calls.empty() ? "stop" : "tool_calls"}}})},
          {"usage", _usage(turn)}};
}

json model_list() {
  return {{"object", "list"},
          {"data", json::array({{{"id", MODEL_ID}, {"object", "model"}, {"owned_by", "quindle-devplatform"}}})}};
}

}  // namespace quindle::devplatform
