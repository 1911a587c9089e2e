#include "core/state/quota.h"

#include "core/base/timestamp.h"

#include "core/platform/fileio.h"
#include "core/base/json.h"
#include "core/base/settings.h"
#include "core/base/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quindle::quota {

namespace {

constexpr long long kMaxCount = std::numeric_limits<long long>::max();

std::filesystem::path store_path(const std::filesystem::path& base) {
  return base / std::string(QUOTA_FILE);
}

// A missing, unreadable or malformed file, or one whose top level is no object, is
// an empty store.
json read_store(const std::filesystem::path& base) {
  const auto content = fileio::read_all(store_path(base), jsonutil::MAX_FILE_BYTES);
  if (!content) return json::object();
  auto parsed = jsonutil::parse(*content);
  if (!parsed || !parsed->is_object()) return json::object();
  return std::move(*parsed);
}

// Failures are ignored: the counts in the file simply stay as they were.
void write_store(const std::filesystem::path& base, const json& store) {
  fileio::replace_text_file(store_path(base), jsonutil::dump_file(store));
}

// A hand-edited count may be anything. Whole numbers count as themselves, other
// finite positive numbers as their whole part, huge ones as the largest count;
// everything else (negatives, texts, booleans) as 0.
long long count_of(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(kMaxCount) ? kMaxCount : static_cast<long long>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n < 0 ? 0 : n;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    if (d >= 9.2e18) return kMaxCount;
    return static_cast<long long>(std::floor(d));
  }
  return 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Read, change and write the store as one step for every program sharing the folder.
template <typename Change>
auto update_store(const std::filesystem::path& base, Change change) {
  const fileio::FileLock lock(store_path(base));
  json store = read_store(base);
  return change(store);
}

// Counts one request at `key` and drops every key of an earlier day; returns the count.
long long count_one(const std::filesystem::path& base, json& store, const std::string& key, const std::string& day) {
  const json* previous = jsonutil::get_member(store, key);
  const long long before = previous ? count_of(*previous) : 0;
  const long long count = before == kMaxCount ? kMaxCount : before + 1;
  store[key] = count;

  // Earlier days are never consulted again; drop them for every user and model.
  json pruned = json::object();
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (starts_with(it.key(), day)) pruned[it.key()] = std::move(it.value());
  }
  write_store(base, pruned);
  return count;
}

// The key's user field. Keys are "<day>:<user>:<scope>" and a scope may hold colons,
// so a user name matches when it equals the second field or, for names that hold
// colons themselves, when the text after the day begins with "<user>:".
bool key_belongs_to(std::string_view key, std::string_view user) {
  const auto first = key.find(':');
  if (first == std::string_view::npos) return false;
  const std::string_view rest = key.substr(first + 1);
  if (rest == user) return true;
  return rest.size() > user.size() && starts_with(rest, user) && rest[user.size()] == ':';
}

}  // namespace

bool is_lumbra_model(const ModelConfig& model, std::string_view host) {
  return !host.empty() && model.base_url.find(host) != std::string::npos;
}

bool is_lumbra_model(const ModelConfig& model) {
  return is_lumbra_model(model, settings::lumbra_host());
}

std::optional<int> free_model_limit(const ModelConfig& model, std::string_view host) {
  for (const auto& [id, limit] : FREE_MODEL_LIMITS) {
    if (model.id == id) return limit;
  }
  if (is_lumbra_model(model, host)) return DAILY_LIMIT;
  return std::nullopt;
}

std::optional<int> free_model_limit(const ModelConfig& model) {
  return free_model_limit(model, settings::lumbra_host());
}

std::string today() { return timestamp::format_local("%Y-%m-%d").value_or("1970-01-01"); }

std::string make_key(std::string_view day, std::string_view user, std::string_view scope) {
  std::string key;
  key.reserve(day.size() + user.size() + scope.size() + 2);
  key.append(day).append(":").append(user).append(":").append(scope);
  return text::sanitize_utf8(key);
}

long long check(const std::filesystem::path& base, std::string_view user, std::string_view scope,
                const std::string& day) {
  const json store = read_store(base);
  const json* value = jsonutil::get_member(store, make_key(day, user, scope));
  return value ? count_of(*value) : 0;
}

long long spend(const std::filesystem::path& base, std::string_view user, std::string_view scope,
                const std::string& day) {
  return update_store(base, [&](json& store) { return count_one(base, store, make_key(day, user, scope), day); });
}

Spent spend_within(const std::filesystem::path& base, std::string_view user, std::string_view scope, long long limit,
                   const std::string& day) {
  return update_store(base, [&](json& store) {
    const std::string key = make_key(day, user, scope);
    const json* value = jsonutil::get_member(store, key);
    const long long used = value ? count_of(*value) : 0;
    if (used >= limit) return Spent{false, used};
    return Spent{true, count_one(base, store, key, day)};
  });
}

void refund(const std::filesystem::path& base, std::string_view user, std::string_view scope,
            const std::string& day) {
  update_store(base, [&](json& store) {
    const std::string key = make_key(day, user, scope);
    const json* value = jsonutil::get_member(store, key);
    if (!value) return;
    store[key] = std::max(count_of(*value) - 1, 0LL);
    write_store(base, store);
  });
}

void reset_user(const std::filesystem::path& base, std::string_view user) {
  update_store(base, [&](const json& store) {
    const std::string wanted = text::sanitize_utf8(user);
    json kept = json::object();
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (!key_belongs_to(it.key(), wanted)) kept[it.key()] = it.value();
    }
    write_store(base, kept);
  });
}

}  // namespace quindle::quota
