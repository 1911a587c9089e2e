// A scripted MCP server on standard input and output, for the faults real servers
// rarely show. The first argument picks the behaviour:
//   previous     speaks the previous revision (initialize), two pages of tools
//   current      speaks the current revision (server/discover, _meta checked)
//   noise        prints lines that are not JSON-RPC, then behaves as `previous`
//   silent       reads everything and never answers
//   exit-on-call exits when a tool is called
//   hang-on-call never answers a tool call
//   huge-line    answers a call with one line of 20 MB, then with the real answer
//   big-result N answers `echo` with a text of N bytes
//   lingers      behaves as `previous`, and keeps running for a minute after its
//                input ends: only ending its process tree stops it early
//   deep-answer  answers a call with a result nested 300 levels deep
//   slow-start   takes 200 ms before it answers the handshake
//   leaves-child F  starts `sleep` in a session of its own (setsid), writes its pid
//                to the file F, then behaves as `previous`
//   args A...    prints its further arguments as one JSON array, then behaves as
//                `previous` (how arguments arrive through a launcher)
//   asks         sends the client a ping and a sampling request during a call and
//                reports the answers in the result; after the call it announces a
//                changed tool list with one more tool
// Tools: echo {text}, slow {seconds} (progress every 100 ms).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

std::string mode;
long long big_result = 0;
bool extra_tool = false;

void send(const json& message) {
  std::cout << message.dump() << '\n' << std::flush;
}

json tool(const std::string& name, const std::string& description) {
  return {{"name", name},
          {"description", description},
          {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
          {"annotations", {{"readOnlyHint", true}}}};
}

json text_result(const std::string& text) { return {{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }

// Reads the next message from the client; false at the end of input.
bool next(json& message) {
  std::string line;
  while (std::getline(std::cin, line)) {
    message = json::parse(line, nullptr, false);
    if (!message.is_discarded()) return true;
  }
  return false;
}

void answer(const json& request, json result) {
  send({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}});
}

void error(const json& request, int code, const std::string& text) {
  send({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", code}, {"message", text}}}});
}

// Waits for the client's answer to our request `id`, answering nothing else meanwhile.
json await_answer(int id) {
  json message;
  while (next(message)) {
    if (message.value("id", json()) == json(id) && !message.contains("method")) return message;
  }
  return json();
}

void call(const json& request) {
  const json params = request.value("params", json::object());
  const std::string name = params.value("name", "");
  const json args = params.value("arguments", json::object());
  if (mode == "exit-on-call") std::exit(3);
  if (mode == "hang-on-call") return;
  if (mode == "huge-line") {
    std::cout << std::string(20u << 20, 'x') << '\n' << std::flush;
  }
  if (mode == "deep-answer") {
    std::cout << R"({"jsonrpc": "2.0", "id": )" << request["id"].dump() << R"(, "result": {"deep": )"
              << std::string(300, '[') << std::string(300, ']') << "}}\n"
              << std::flush;
    return;
  }
  if (mode == "asks") {
    send({{"jsonrpc", "2.0"}, {"id", 900}, {"method", "ping"}});
    const json pong = await_answer(900);
    send({{"jsonrpc", "2.0"}, {"id", 901}, {"method", "sampling/createMessage"}, {"params", json::object()}});
    const json sampled = await_answer(901);
    answer(request, text_result("ping:" + pong.value("result", json()).dump() + " sampling:" +
                                std::to_string(sampled["error"].value("code", 0))));
    extra_tool = true;
    send({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
    return;
  }
  if (name == "echo") {
    if (big_result > 0) {
      answer(request, text_result(std::string(static_cast<std::size_t>(big_result), 'y')));
    } else {
      answer(request, text_result(args.value("text", "")));
    }
    return;
  }
  if (name == "slow") {
    const json token = params.value("_meta", json::object()).value("progressToken", json());
    const int steps = static_cast<int>(args.value("seconds", 1.0) * 10);
    for (int i = 1; i <= steps; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!token.is_null()) {
        send({{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params", {{"progressToken", token}, {"progress", i}, {"total", steps}}}});
      }
    }
    answer(request, text_result("slept"));
    return;
  }
  error(request, -32602, "Unknown tool: " + name);
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "previous";
  if (mode == "big-result" && argc > 2) big_result = std::stoll(argv[2]);
  std::cerr << "fake server started in mode " << mode << std::endl;
  if (mode == "args") send(json(std::vector<std::string>(argv + 2, argv + argc)));
  if (mode == "leaves-child" && argc > 2) {
    const std::string start = std::string("setsid sleep 300 >/dev/null 2>&1 & echo $! > ") + argv[2];
    if (std::system(start.c_str()) != 0) return 1;
  }
  if (mode == "noise") std::cout << "Starting the server...\n{not json\n" << std::flush;
  json message;
  while (next(message)) {
    if (mode == "silent") continue;
    const std::string method = message.value("method", "");
    if (method.empty() || !message.contains("id")) continue;  // answers and notifications
    const json meta = message.value("params", json::object()).value("_meta", json::object());
    if (mode == "current") {
      if (meta.value("io.modelcontextprotocol/protocolVersion", "") != "2026-07-28") {
        error(message, -32600, "missing _meta protocol version");
      } else if (method == "server/discover") {
        answer(message, {{"supportedVersions", {"2026-07-28"}}, {"capabilities", {{"tools", json::object()}}}});
      } else if (method == "tools/list") {
        answer(message, {{"tools", {tool("echo", "Echoes text")}}});
      } else if (method == "tools/call") {
        call(message);
      } else {
        error(message, -32601, "Method not found");
      }
      continue;
    }
    if (method == "initialize") {
      if (mode == "slow-start") std::this_thread::sleep_for(std::chrono::milliseconds(200));
      answer(message, {{"protocolVersion", "2025-11-25"},
                       {"capabilities", {{"tools", {{"listChanged", true}}}}},
                       {"serverInfo", {{"name", "fake"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      const std::string cursor = message["params"].value("cursor", "");
      if (cursor.empty()) {
        answer(message, {{"tools", {tool("echo", "Echoes text")}}, {"nextCursor", "page2"}});
      } else {
        json tools = {tool("slow", "Sleeps with progress")};
        if (extra_tool) tools.push_back(tool("added", "Announced later"));
        answer(message, {{"tools", tools}});
      }
    } else if (method == "tools/call") {
      call(message);
    } else if (method == "ping") {
      answer(message, json::object());
    } else {
      error(message, -32601, "Method not found");
    }
  }
  if (mode == "lingers") std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
