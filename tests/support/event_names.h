// Event kinds as short words, so tests can compare whole event sequences as text.
#pragma once

#include "core/base/records.h"

#include <string>

namespace quindle::testing {

inline std::string kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::think_start: return "think_start";
    case EventKind::think: return "think";
    case EventKind::think_end: return "think_end";
    case EventKind::out_start: return "out_start";
    case EventKind::out: return "out";
    case EventKind::out_end: return "out_end";
    case EventKind::tool_call: return "tool_call";
    case EventKind::tool_result: return "tool_result";
  }
  return "?";
}

}  // namespace quindle::testing
