// Feeds arbitrary bytes, split at line feeds, through the streamed-reply parser and
// checks the event order it promises, and that the general parser alone gives the
// same events and state (the plain-chunk reader must never change a result).
#include "core/engine/openai.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quindle;

struct OrderCheck {
  int think_start = 0, think_end = 0, out_start = 0, out_end = 0;
  bool in_think = false;

  void operator()(const Event& e) {
    if (e.kind == EventKind::think_start) {
      ++think_start;
      in_think = true;
    } else if (e.kind == EventKind::think) {
      if (!in_think || e.text.empty()) std::abort();
    } else if (e.kind == EventKind::think_end) {
      if (!in_think) std::abort();
      in_think = false;
      ++think_end;
    } else if (e.kind == EventKind::out_start) {
      if (in_think) std::abort();  // reasoning is closed before output opens
      ++out_start;
    } else if (e.kind == EventKind::out) {
      if (out_start != 1 || out_end != 0 || e.text.empty()) std::abort();
    } else if (e.kind == EventKind::out_end) {
      ++out_end;
    } else {
      std::abort();
    }
    if (think_start > 1 || think_end > 1 || out_start > 1 || out_end > 1) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  engine::StreamState state;
  engine::StreamState general_state;
  OrderCheck check;
  std::string events, general_events;
  EventSink sink = [&](const Event& e) {
    check(e);
    events += std::to_string(static_cast<int>(e.kind)) + e.text + '\x1f';
  };
  EventSink general_sink = [&](const Event& e) {
    general_events += std::to_string(static_cast<int>(e.kind)) + e.text + '\x1f';
  };
  bool failed = false;
  bool done = false;
  while (!input.empty() && !done) {
    const auto nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    const engine::LineResult r = engine::handle_stream_line(line, state, sink);
    const engine::LineResult g = engine::handle_stream_line_general(line, general_state, general_sink);
    if (r.done != g.done || r.had_choices != g.had_choices || r.error != g.error || events != general_events ||
        state.full_text != general_state.full_text || state.last_usage != general_state.last_usage ||
        state.slots.size() != general_state.slots.size()) {
      std::abort();
    }
    failed = !r.error.empty();
    if (failed) break;
    done = r.done;
  }
  // The end of a body closes the last event like a blank line.
  if (!failed && !done) failed = !engine::handle_stream_line("", state, sink).error.empty();
  if (!failed) {
    engine::close_sections(state, sink);
    for (const ToolCall& call : engine::assemble_tool_calls(state)) {
      if (!call.arguments.is_object()) std::abort();
    }
  }
  return 0;
}
