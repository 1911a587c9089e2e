// Plumbing shared by the calls to model servers: API key, POST with retries, error
// texts for users, HTML flattening and the completion-token usage report.
#pragma once

#include "core/platform/http.h"
#include "core/base/records.h"

#include <string>
#include <string_view>

namespace quindle::engine {

// `api_key`, else the variable named by `api_key_env` (read at every call), else "".
std::string _resolve_key(const ModelConfig& model_cfg);

// POSTs `data` up to `retries` times (at least once). A success returns at once; an
// error status below 500 is never retried; 500 and above is retried at once; any
// other failure is retried after min(pause_step * (attempt + 1), 3) seconds. The
// result is that of the last attempt. `timeout` bounds each network wait.
// Redirects 307 and 308 are followed; any other redirect is a failure naming its
// target. A set `stop` ends every wait, pauses included, within a fraction of a
// second: the result is then a failure.
http::OpenResult _open_with_retry(const std::string& url, const std::string& data, const http::Headers& headers,
                                  double timeout = 180.0, int retries = 3, double pause_step = 0.5,
                                  const StopSignal* stop = nullptr);

// One line for the user about an HTTP error response; reads its body.
std::string _api_err_text(http::Response& e);

// Flattens an HTML page (or any text) to one trimmed line.
std::string _strip_html(std::string_view text);

// Reports the completion tokens of one reply to the platform's credits service when a
// token and an endpoint are configured. Never fails towards the caller: a failure is
// one line on standard error.
void report_credits_usage(const ModelConfig& model_cfg, long long tokens, double timeout = 20.0);

}  // namespace quindle::engine
