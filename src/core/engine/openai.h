// Chat-completions client: streaming and blocking calls to OpenAI-compatible servers,
// and the plumbing they share: API key, POST with retries, failures,
// HTML flattening and the completion-token usage report.
#pragma once

#include "core/base/records.h"
#include "core/platform/http.h"
#include "core/engine/prompts.h"
#include "core/engine/stream_parser.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::engine {


// `api_key`, else the variable named by `api_key_env` (read at every call), else "".
std::string resolve_key(const ModelConfig& model_cfg);

// POSTs `data` up to `retries` times (at least once). A success returns at once; an
// error status below 500 is never retried; 500 and above is retried at once; any
// other failure is retried after min(pause_step * (attempt + 1), 3) seconds. The
// result is that of the last attempt. `timeout` bounds each network wait.
// Redirects 307 and 308 are followed; any other redirect is a failure naming its
// target. A set `stop` ends every wait, pauses included, within a fraction of a
// second: the result is then a failure. Without `retry_server_errors` a status of
// 500 and above is final too.
http::OpenResult open_with_retry(const std::string& url, const std::string& data, const http::Headers& headers,
                                  double timeout = 180.0, int retries = 3, double pause_step = 0.5,
                                  const StopSignal* stop = nullptr, bool retry_server_errors = true);

// The failure an HTTP error response stands for: its status and the server's
// message (the body flattened and cut, else the reason phrase); reads the body.
Failure http_failure(http::Response& e);


// Reports the completion tokens of one reply to the platform's credits service when a
// token and an endpoint are configured. Never fails towards the caller: a failure is
// one line on standard error.
void report_credits_usage(const ModelConfig& model_cfg, long long tokens, double timeout = 20.0);


// The longest reply text a turn keeps from one streamed answer.
inline constexpr std::size_t MAX_REPLY_BYTES = 16u << 20;

// Network limits; the defaults are the product's.
struct ClientLimits {
  double timeout = 180.0;        // seconds per network wait
  int attempts = 3;
  double retry_pause = 0.5;      // pause step between failed attempts
  double credits_timeout = 20.0;  // usage report, per wait
  std::size_t max_reply_bytes = MAX_REPLY_BYTES;  // reply text kept from one streamed answer
  // Tool entries of the user's tool servers, offered after ours in agent mode; an
  // empty list leaves the request exactly as without servers.
  json extra_tools = json::array();
  // A request with images: a server that cannot take them answers 500 at once, and
  // the same body would only fail again, so such an answer is final.
  bool retry_server_errors = true;
};

EngineReply openai_stream_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                                bool agent_mode, Lang lang = Lang::zh, const EventSink& on_event = {},
                                StopSignal* stop = nullptr, ResponseHolder* response = nullptr,
                                const ClientLimits& limits = {});

EngineReply openai_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                         bool agent_mode, Lang lang = Lang::zh, const ClientLimits& limits = {});

// Puts the reasoning of `reply` on `assistant`, the message of a tool round that
// goes back to the server, where the server wants it: in the member it came in when
// it came in one; `send_reasoning` of the model forces it (as `reasoning_content`
// when it came in "<think>" tags) or keeps it off.
void attach_reasoning(ChatMessage& assistant, const EngineReply& reply, const ModelConfig& model_cfg);

// The request body both calls send (ASCII JSON text).
std::string chat_request_body(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                              bool agent_mode, Lang lang, bool stream,
                              const json& extra_tools = json::array());

}  // namespace quindle::engine
