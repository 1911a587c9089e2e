/*
 * Runs HTTP exchanges on libcurl's multi interface and lets the caller pull the body out of a
 * buffer. open() repeats open_once() for each redirect hop; open_once() fills a State with the
 * request and lets State::drive() move the transfer until the headers are in. Later reads call
 * drive() again with their own condition: the libcurl callbacks append to State::buffer and the
 * reads consume from it. A failure is sticky and frees the libcurl handles at once, while status
 * and headers stay readable. close() can run beside a blocked read, which it reaches through an
 * atomic flag and a wakeup.
 */
#include "core/platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace quindle::http {

namespace {

using Clock = std::chrono::steady_clock;

// Consumed bytes are dropped from the front of the read buffer once they pass this
// size, so a long stream never accumulates.
constexpr std::size_t kCompactAt = 64 * 1024;
// How long a wait may go without looking at the stop signal.
constexpr int kStopCheckMs = 100;

// One hook per thread, because drive() runs on the thread that reads. A read calls it while
// holding State::io, so a hook must not read from that same response or ask for its error(): the
// mutex is not recursive.
thread_local std::function<void()> t_before_wait;

void global_init() {
  // Threads that open their first request at the same moment wait here until libcurl is set up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops every trailing CR and LF, not just one pair. A blank header line "\r\n" thus becomes "",
// which is how header_cb() recognises the end of the headers.
std::string strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A header must not smuggle a line break into the request.
std::string one_line(std::string_view s) {
  std::string out(s);
  // Each character is replaced on its own, so a CR LF pair leaves two spaces.
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string seconds_text(double seconds) {
  char buf[32];
  // %g drops trailing zeros: 180.0 gives "180" and 0.5 gives "0.5".
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

std::string size_text(std::size_t bytes) {
  // Only exact multiples of 1048576 are shown in MiB, so no limit is rounded: 16u << 20 gives "16
  // MiB", 1500 gives "1500 bytes".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  // The size check comes first because a string_view has no terminator that would stop the
  // comparison at its end.
  return s.size() >= prefix.size() && curl_strnequal(s.data(), prefix.data(), prefix.size());
}

}  // namespace

// The options set in open_once() keep raw pointers into this object, so it must not move in
// memory. It lives behind a unique_ptr, and handing it to a Response moves only that pointer.
struct Response::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;  // libcurl reads it in place while sending
  char errbuf[CURL_ERROR_SIZE] = {};
  double timeout = 180.0;
  const StopSignal* stop = nullptr;

  int status = 0;
  std::optional<std::string> reason;
  Headers headers;
  bool headers_done = false;

  std::string buffer;        // received body bytes not yet handed out start at `pos`
  std::size_t pos = 0;
  std::size_t scanned = 0;   // no line end in buffer[pos, scanned)
  bool skip_lf = false;      // the last line ended in a carriage return: a line feed right after it belongs to it
  // Header and body bytes received so far. Only a change matters: it tells drive() that the
  // transfer is moving.
  std::uint64_t activity = 0;

  bool done = false;         // libcurl finished the transfer
  CURLcode result = CURLE_OK;
  bool failed = false;       // sticky: every later read fails with `error`
  std::string error;

  std::atomic<bool> closed{false};
  // Where both mutexes are held, `io` is taken first (a read that fails reaches teardown()).
  // close() lets go of `handles` before it tries `io`, which keeps that order.
  std::mutex io;       // held by the reading thread while it drives the transfer
  std::mutex handles;  // guards `multi` between a wakeup and the teardown

  ~State() { teardown(); }

  // The easy handle leaves the multi handle before either is freed, and the header list goes last
  // because libcurl uses it without copying. The null pointers make a second call harmless, which
  // happens whenever the destructor runs after fail().
  void teardown() {
    std::lock_guard lock(handles);
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
  }

  void fail(std::string description) {
    // The first failure keeps its description; a later close() does not replace it.
    if (!failed) {
      failed = true;
      error = std::move(description);
    }
    teardown();
  }

  std::string transfer_error() const {
    // libcurl's own message for this transfer says more than the fixed text for the result code,
    // but it can be empty.
    if (errbuf[0] != '\0') return strip_line_end(errbuf);
    return curl_easy_strerror(result);
  }

  // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". "HTTP/1.1 200" gives an
  // empty reason, while "HTTP/2 200" leaves the reason unset.
  void on_status_line(std::string_view line) {
    // A new status line starts a new answer, so the headers of an interim one must not mix with
    // the final ones.
    headers.clear();
    reason.reset();
    status = 0;
    const auto sp = line.find(' ');
    const std::string_view version = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
      status = status * 10 + (rest[digits] - '0');
      ++digits;
    }
    rest.remove_prefix(digits);
    if (version.rfind("HTTP/1", 0) == 0) {
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      reason = std::string(rest);
    }
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t n = size * count;
    s->activity += n;
    const std::string line = strip_line_end(std::string_view(data, n));
    if (line.rfind("HTTP/", 0) == 0) {
      s->on_status_line(line);
    } else if (line.empty()) {
      // An interim 1xx answer is followed by the real status line.
      if (s->status >= 200 || s->status == 0) s->headers_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string_view value = std::string_view(line).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Repeated names stay separate entries, in arrival order; a line without a colon is dropped.
      s->headers.emplace_back(line.substr(0, colon), std::string(value));
    }
    // Any other count would make libcurl abort the transfer.
    return n;
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const std::size_t n = size * count;
    s->activity += n;
    // Body bytes prove that the headers are over, whatever header_cb() has seen.
    s->headers_done = true;
    s->buffer.append(data, n);
    return n;
  }

  // Adds the bytes sent, so a slow upload counts as movement even while nothing comes back.
  std::uint64_t progress() const {
    curl_off_t up = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    return activity + static_cast<std::uint64_t>(up);
  }

  // Moves the transfer on until ready() holds or it ends. Every stretch without any
  // bytes moving is limited to `timeout`. False when the response failed (see error).
  template <typename Ready>
  bool drive(Ready ready) {
    if (failed) return false;
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    auto deadline = Clock::now() + limit;
    std::uint64_t seen = progress();
    for (;;) {
      // Closing and stopping are checked before ready(), so even a line already in the buffer is
      // no longer handed out after either.
      if (closed.load()) {
        fail("response closed");
        return false;
      }
      if (stop && stop->is_set()) {
        fail("stopped");
        return false;
      }
      // Data left in the buffer by an earlier network read is served here without touching the
      // network. ready() is asked before `done` because read_line()'s condition records what it
      // found.
      if (ready() || done) return true;
      if (!multi) {
        fail("response closed");
        return false;
      }
      // Once per network read, not per line: what the caller holds goes out first.
      if (t_before_wait) t_before_wait();
      int running = 0;
      // This call does not block; the waiting is done by curl_multi_poll() below.
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        fail(curl_multi_strerror(mc));
        return false;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Movement restarts the full allowance: with a timeout of 180, a peer that sends one byte
      // every 100 seconds never times out.
      if (const std::uint64_t now_seen = progress(); now_seen != seen) {
        seen = now_seen;
        deadline = Clock::now() + limit;
      }
      // Asked again before sleeping, since the bytes just received may be enough and no more may
      // follow for a long time.
      if (ready() || done) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        fail("timed out: no data for " + seconds_text(timeout) + " seconds");
        return false;
      }
      // With a stop signal the wait is cut into slices of at most 100 ms, because nothing wakes
      // the poll when the signal is set. Without one it may last until the deadline, capped to
      // what an int holds; close() ends it with a wakeup.
      const long long slice = stop ? std::min<long long>(left, kStopCheckMs) : std::min<long long>(left, INT_MAX);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(slice), nullptr);
    }
  }

  // Cheap when everything was consumed. Otherwise the unread rest is moved only after 64 KiB were
  // consumed, not after each line: with `pos` at 70000 in a buffer of 100000, the last 30000 bytes
  // move to the front.
  void compact() {
    if (pos == buffer.size()) {
      buffer.clear();
      pos = scanned = 0;
    } else if (pos >= kCompactAt) {
      buffer.erase(0, pos);
      // Needs `scanned` at or past `pos`, or the unsigned subtraction would wrap; read_line() sets
      // both to the same place before it calls this.
      scanned -= pos;
      pos = 0;
    }
  }

  // After the transfer ended: a failure of libcurl becomes the response's failure.
  bool ended_badly() {
    if (done && result != CURLE_OK) {
      fail(transfer_error());
      return true;
    }
    return false;
  }
};

// The guard keeps the hook it replaces and puts it back at its end, so guards must end in reverse
// order and on the thread that made them.
BeforeWait::BeforeWait(std::function<void()> hook) : previous_(std::exchange(t_before_wait, std::move(hook))) {}
BeforeWait::~BeforeWait() { t_before_wait = std::move(previous_); }

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::~Response() = default;

int Response::status() const { return state_->status; }
const std::optional<std::string>& Response::reason() const { return state_->reason; }
const Headers& Response::headers() const { return state_->headers; }

std::string Response::error() const {
  // Waits for a read in progress on another thread, as that read may be writing the text.
  std::lock_guard lock(state_->io);
  return state_->error;
}

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : state_->headers) {
    // With equal lengths the prefix test becomes full equality, so "Content" does not match
    // "Content-Type".
    if (n.size() == name.size() && starts_with_nocase(n, name)) return v;
  }
  return "";
}

ReadStatus Response::read_line(std::string& line, std::size_t max_length) {
  State& s = *state_;
  std::lock_guard lock(s.io);
  std::size_t found = std::string::npos;
  bool too_long = false;
  auto has_line = [&] {
    // The line feed of a CR LF pair may arrive in a later network read. The line was handed out at
    // the CR without waiting, and the line feed is dropped here once a byte is there: "a\r\nb\n"
    // gives "a" and "b", with no empty line between.
    if (s.skip_lf && s.pos < s.buffer.size()) {
      if (s.buffer[s.pos] == '\n') ++s.pos;
      s.skip_lf = false;
      s.scanned = std::max(s.scanned, s.pos);
    }
    // Two memchr passes beat a byte loop on long lines; a CR can only come first
    // if it lies before the first LF.
    const char* from = s.buffer.data() + s.scanned;
    const std::size_t n = s.buffer.size() - s.scanned;
    const void* lf = std::memchr(from, '\n', n);
    const std::size_t upto = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : n;
    const void* cr = std::memchr(from, '\r', upto);
    const void* end = cr ? cr : lf;
    if (end) {
      found = s.scanned + static_cast<std::size_t>(static_cast<const char*>(end) - from);
      too_long = found - s.pos > max_length;
      return true;
    }
    // Bytes searched once are not searched again, so a long line arriving in many pieces costs one
    // pass.
    s.scanned = s.buffer.size();
    // An unfinished line over the limit ends the wait at once instead of filling memory until its
    // line end comes.
    too_long = s.buffer.size() - s.pos > max_length;
    return too_long;
  };
  if (!s.drive(has_line)) return ReadStatus::failed;
  if (too_long) {
    s.fail("a line of the response is longer than " + size_text(max_length));
    s.buffer.clear();
    s.pos = s.scanned = 0;
    return ReadStatus::failed;
  }
  if (found != std::string::npos) {
    line.assign(s.buffer, s.pos, found - s.pos);
    s.skip_lf = s.buffer[found] == '\r';
    s.pos = s.scanned = found + 1;
    s.compact();
    return ReadStatus::line;
  }
  // Complete lines received before a break were handed out above; an unfinished one is not passed
  // off as the last line.
  if (s.ended_badly()) return ReadStatus::failed;
  if (s.pos < s.buffer.size()) {
    line.assign(s.buffer, s.pos);
    s.pos = s.scanned = s.buffer.size();
    s.compact();
    return ReadStatus::line;
  }
  return ReadStatus::end;
}

ReadStatus Response::read_all(std::string& body, std::size_t max_length) {
  State& s = *state_;
  std::lock_guard lock(s.io);
  bool too_long = false;
  // The condition holds only when the limit is passed, so a normal body runs until the transfer is
  // done.
  bool ok = s.drive([&] { return too_long = s.buffer.size() - std::min(s.pos, s.buffer.size()) > max_length; });
  if (ok && too_long) {
    s.fail("the response body is longer than " + size_text(max_length));
    ok = false;
  }
  ok = ok && !s.ended_badly();
  // read_line() may have ended on a CR just before; its line feed is not part of the remaining
  // body.
  if (s.skip_lf && s.pos < s.buffer.size() && s.buffer[s.pos] == '\n') ++s.pos;
  s.skip_lf = false;
  body.assign(s.buffer, std::min(s.pos, s.buffer.size()));
  s.buffer.clear();
  s.pos = s.scanned = 0;
  return ok ? ReadStatus::end : ReadStatus::failed;
}

void Response::close() {
  State& s = *state_;
  // Stored before the wakeup, so a reader that wakes finds the flag set. A wakeup sent before the
  // reader starts to poll makes that next poll return at once.
  s.closed.store(true);
  {
    std::lock_guard lock(s.handles);
    if (s.multi) curl_multi_wakeup(s.multi);
  }
  // Nobody is reading: release the connection now rather than at destruction.
  if (s.io.try_lock()) {
    // Safe to tear down only while holding `io`, since drive() uses the handles without taking
    // `handles`.
    s.fail("response closed");
    s.io.unlock();
  }
}

namespace {

// One exchange, no redirect followed; `redirect_to` gets where a 3xx points.
OpenResult open_once(const Request& request, std::string& redirect_to) {
  global_init();
  auto state = std::make_unique<Response::State>();
  Response::State& s = *state;
  // Zero or a negative number means the default, not an endless wait.
  s.timeout = request.timeout > 0 ? request.timeout : 180.0;
  s.stop = request.stop;
  s.easy = curl_easy_init();
  s.multi = curl_multi_init();
  if (!s.easy || !s.multi) return {Outcome::failed, nullptr, "cannot start an HTTP transfer"};

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // open() follows redirects itself, so its rules apply at each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Otherwise a proxy's answer to CONNECT would reach header_cb() and pass for the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quindle/" QUINDLE_VERSION);
  // "" offers every encoding this libcurl decodes, and decodes the body.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.timeout * 1000));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::State::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::State::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);

  bool has_expect = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    const std::string clean_name = one_line(name);
    const std::string clean_value = one_line(value);
    has_expect = has_expect || curl_strequal(clean_name.c_str(), "Expect");
    has_accept = has_accept || curl_strequal(clean_name.c_str(), "Accept");
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = clean_value.empty() ? clean_name + ";" : clean_name + ": " + clean_value;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  // Waiting for "100 Continue" would only add a delay before large bodies.
  if (!has_expect) s.header_list = curl_slist_append(s.header_list, "Expect:");
  // Only the headers the caller chose: no default "Accept: */*".
  if (!has_accept) s.header_list = curl_slist_append(s.header_list, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

  // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so the body must be in State
  // before its address is taken and stay unchanged while it is sent.
  s.request_body = request.body;
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.request_body.data());
    // The POST options carry the body for every verb; only the name on the request line changes. A
    // GET with a body takes this path too.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_multi_add_handle(s.multi, e);

  if (!s.drive([&s] { return s.headers_done; })) return {Outcome::failed, nullptr, s.error, s.result == CURLE_COULDNT_CONNECT};
  // A transfer that broke after the headers still opens; the read reports the break.
  if (!s.headers_done && s.ended_badly()) return {Outcome::failed, nullptr, s.error, s.result == CURLE_COULDNT_CONNECT};
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) s.status = static_cast<int>(code);
  if (s.status <= 0) {
    s.fail("no HTTP status received");
    return {Outcome::failed, nullptr, s.error};
  }
  if (s.status >= 300 && s.status < 400) {
    char* target = nullptr;
    // The string belongs to the easy handle, so it is copied before the response can be closed.
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) redirect_to = target;
  }
  const Outcome outcome = s.status >= 400 ? Outcome::http_error : Outcome::ok;
  return {outcome, std::make_shared<Response>(std::move(state)), {}};
}

}  // namespace

// Only the URL changes between hops. With max_redirects at 2, two redirects are followed and a
// third 307 or 308 is returned as the response itself, with outcome ok.
OpenResult open(const Request& request) {
  Request hop = request;
  for (int redirects = 0;; ++redirects) {
    std::string target;
    OpenResult result = open_once(hop, target);
    const int status = result.response ? result.response->status() : 0;
    if ((status != 307 && status != 308) || target.empty() || redirects >= request.max_redirects) return result;
    // Releases this hop's connection before the next one opens.
    result.response->close();
    // Compared with the current hop, not the first URL, so a chain from http to https and back to
    // http is refused too.
    if (starts_with_nocase(hop.url, "https:") && !starts_with_nocase(target, "https:")) {
      return {Outcome::failed, nullptr, "refused a redirect from https to " + target};
    }
    hop.url = std::move(target);
  }
}

FetchResult fetch(const Request& request) {
  OpenResult opened = open(request);
  FetchResult result;
  result.outcome = opened.outcome;
  if (!opened.response) {
    result.error = opened.error;
    return result;
  }
  Response& response = *opened.response;
  result.status = response.status();
  result.reason = response.reason();
  if (response.read_all(result.body) != ReadStatus::end) {
    result.body.clear();
    // A status of 400 or above is already the answer, so losing its body does not turn it into a
    // failure.
    if (result.outcome == Outcome::ok) {
      result.outcome = Outcome::failed;
      result.error = response.error();
    }
  }
  response.close();
  return result;
}

namespace {

struct UrlParts {
  std::string scheme, host, port;
};

// Gives nullopt when any of the three parts is missing. An https URL without a port yields "443",
// and so equals one that names it.
std::optional<UrlParts> origin_of(CURLU* url) {
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
                           std::pair{CURLUPART_PORT, &parts.port}}) {
    char* value = nullptr;
    // The port as the scheme implies it when the URL names none.
    if (curl_url_get(url, part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return std::nullopt;
    *out = value;
    curl_free(value);
  }
  return parts;
}

}  // namespace

// The base origin is read first, because resolving overwrites the handle. With a base path of
// /x/y, the reference "z" resolves to /x/z; a reference that names another host gives nullopt.
std::optional<std::string> resolve_same_origin(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto base_origin = origin_of(url.get());
  if (!base_origin || (base_origin->scheme != "http" && base_origin->scheme != "https")) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it against that one.
  if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto origin = origin_of(url.get());
  if (!origin || origin->scheme != base_origin->scheme || origin->port != base_origin->port) return std::nullopt;
  std::string host = origin->host, base_host = base_origin->host;
  for (auto* h : {&host, &base_host}) {
    // Host names ignore case. The unsigned char keeps bytes above 127 from reaching tolower() as
    // negative values, which it does not accept.
    std::transform(h->begin(), h->end(), h->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (host != base_host) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved = text;
  curl_free(text);
  return resolved;
}

}  // namespace quindle::http
