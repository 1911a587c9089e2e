/*
 * Sends POST requests to model servers and turns the outcome into an open response or a line of
 * text for the user. The retry loop hands back a successful response with its body unread, and
 * also the error response that ended the attempts, so its caller reads and closes it. The error
 * text is chosen by status first and only then from the body, flattened from HTML. The usage
 * report stands apart from that path: it makes one request of its own and keeps its failures to
 * standard error. Nothing is kept between calls, and environment variables are read anew each
 * time.
 */
#include "core/engine/modelserver.h"

#include "core/base/json.h"
#include "core/base/text.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quindle::engine {

namespace {

constexpr double kMaxRetryPause = 3.0;
constexpr std::size_t kDetailLength = 300;
// Hops of 307/308 followed for one request.
constexpr int kMaxRedirects = 3;

std::string env(const char* name) {
  // getenv gives null for an unset variable, which must not reach a std::string; unset and empty
  // therefore look the same to the callers.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Paths are appended with their own leading slash, so "/v1//" must become "/v1". A text of slashes
// alone becomes empty and then counts as not configured.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Replaces every match of `pattern` in `text` with one space.
void replace_all(icu::UnicodeString& text, const char* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), flags, status);
  // ICU reports errors through the status instead of throwing. A pattern that does not compile, or
  // a failed replacement, leaves the text as it was.
  if (U_FAILURE(status)) return;
  // The matcher refers to the text without copying it, so the result is built in a second string
  // and assigned only when matching is over.
  matcher.reset(text);
  icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString(u" "), status);
  if (U_SUCCESS(status)) text = replaced;
}

bool stopped(const StopSignal* stop) { return stop && stop->is_set(); }

// Sleeps, waking early when the stop signal is set.
void pause_unless_stopped(double seconds, const StopSignal* stop) {
  using Clock = std::chrono::steady_clock;
  // The end is fixed once on the steady clock, so oversleeping in one slice does not lengthen the
  // whole pause, nor does a change of the system time.
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!stopped(stop)) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

// The status and reason as a failure description, e.g. "HTTP Error 401: Unauthorized".
std::string http_error_description(int status, const std::optional<std::string>& reason) {
  std::string out = "HTTP Error " + std::to_string(status);
  if (reason && !reason->empty()) out += ": " + *reason;
  return out;
}

}  // namespace

std::string _resolve_key(const ModelConfig& model_cfg) {
  if (!model_cfg.api_key.empty()) return model_cfg.api_key;
  if (!model_cfg.api_key_env.empty()) return env(model_cfg.api_key_env.c_str());
  return "";
}

http::OpenResult _open_with_retry(const std::string& url, const std::string& data, const http::Headers& headers,
                                  double timeout, int retries, double pause_step, const StopSignal* stop) {
  // Zero or a negative count still makes one request.
  const int attempts = std::max(1, retries);
  http::OpenResult last{http::Outcome::failed, nullptr, "stopped"};
  for (int a = 0; a < attempts; ++a) {
    if (stopped(stop)) return last;
    last = http::open({"POST", url, headers, data, timeout, stop, kMaxRedirects});
    const bool final_attempt = a == attempts - 1;
    if (last.outcome == http::Outcome::ok) {
      const int status = last.response->status();
      // Outcome ok also covers a 3xx that was not followed, so the status must be looked at.
      // Outside 300 to 399 the response goes back open.
      if (status < 300 || status >= 400) return last;
      // Following any other redirect would turn the POST into a GET of another page.
      std::string target = last.response->header("Location");
      last.response->close();
      return {http::Outcome::failed, nullptr,
              "the server redirected (HTTP " + std::to_string(status) + ") to " + (target.empty() ? "nowhere" : target) +
                  "; check base_url"};
    }
    if (last.outcome == http::Outcome::http_error) {
      // The last 5xx is returned open, so that its body can still be turned into an error text.
      if (last.response->status() < 500 || final_attempt) return last;
      last.response->close();  // a server error is retried at once, its body unread
      continue;
    }
    if (final_attempt) return last;
    // The count starts at 0: a step of 0.5 waits 0.5 s after the first failure and 1.0 s after the
    // second, and the last attempt has returned above without a pause.
    pause_unless_stopped(std::min(pause_step * (a + 1), kMaxRetryPause), stop);
  }
  return last;
}

std::string _strip_html(std::string_view input) {
  const std::string clean = text::sanitize_utf8(input);
  if (clean.empty()) return "";
  // Without a "<" the text is not treated as markup: it is trimmed and nothing else, so an
  // "&nbsp;" in it stays.
  if (clean.find('<') == std::string::npos) return text::trim(clean);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  // Style and script blocks go first, contents included; the general tag pattern would remove only
  // their tags and leave the code as text. DOTALL lets a block span lines, and the lazy match ends
  // at the nearest closing tag.
  replace_all(u, "<style.*?</style>", UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL);
  replace_all(u, "<script.*?</script>", UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL);
  replace_all(u, "<[^>]+>", 0);
  replace_all(u, "&nbsp;", UREGEX_LITERAL);
  // Each removed tag left a space, so "<p>a</p><b>b</b>" is " a  b " here and ends as "a b" after
  // this and the trim.
  replace_all(u, "[\\p{White_Space}]+", 0);
  std::string out;
  u.toUTF8String(out);
  return text::trim(out);
}

std::string _api_err_text(http::Response& e) {
  std::string raw;
  // A body that broke off is dropped whole rather than shown in part; the text then comes from the
  // status or the reason.
  if (e.read_all(raw) != http::ReadStatus::end) raw.clear();
  const int status = e.status();
  switch (status) {
    case 502:
    case 503:
    case 504:
      return "⚠️ 服务器出现波动，请稍后再试（也可切换其他模型）";
    case 429:
      return "⚠️ 请求过于频繁，请稍后再试";
    case 401:
    case 403:
      return "⚠️ 密钥无效或无权限，请检查 API Key 配置";
    case 400:
      return "⚠️ 请求格式有误（可能是该模型不支持当前功能），请换一个模型试试";
    default:
      break;
  }
  std::string detail = _strip_html(text::sanitize_utf8(raw));
  if (detail.empty()) detail = e.reason() ? *e.reason() : "请求失败";
  return "⚠️ 请求失败（" + std::to_string(status) + "）：" + text::cut(detail, kDetailLength);
}

void report_credits_usage(const ModelConfig& model_cfg, long long tokens, double timeout) {
  if (tokens <= 0) return;
  // Token and endpoint are chosen independently, so one may come from the model's record and the
  // other from the environment.
  const std::string token =
      !model_cfg.credits_token.empty() ? model_cfg.credits_token : env("HARNEL_CREDITS_TOKEN");
  const std::string endpoint = without_trailing_slashes(
      !model_cfg.credits_endpoint.empty() ? model_cfg.credits_endpoint : env("HARNEL_CREDITS_ENDPOINT"));
  if (token.empty() || endpoint.empty()) return;

  const json body = {{"tokens", tokens}};
  const http::FetchResult result =
      http::fetch({"POST",
                   endpoint + "/api/user/use-credits",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                   body.dump(),
                   timeout});
  if (result.ok()) return;
  std::string description = result.outcome == http::Outcome::http_error
                                ? http_error_description(result.status, result.reason)
                                : result.error;
  // The token must never reach a log line, even if some layer echoed it.
  for (auto at = description.find(token); at != std::string::npos; at = description.find(token, at)) {
    description.replace(at, token.size(), "***");
    // Steps past the inserted stars, so that a token made of stars cannot match its own
    // replacement and loop forever.
    at += 3;
  }
  std::fprintf(stderr, "[credits] use-credits report failed: %s\n", description.c_str());
  std::fflush(stderr);
}

}  // namespace quindle::engine
