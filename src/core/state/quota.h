// Daily request counts for the free Lumbra models, kept per user, model and local
// day in `.quota.json` under the base directory. Counting is local only.
#pragma once

#include "core/base/records.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quindle::quota {

// Limit of a Lumbra model that has no entry of its own.
inline constexpr int DAILY_LIMIT = 30;

// Limits by model id.
inline constexpr std::array<std::pair<std::string_view, int>, 2> FREE_MODEL_LIMITS{{
    {"cloud:lumbra-sn", 50},
    {"cloud:lumbra-qwen", 30},
}};

// The store's file name inside the base directory.
inline constexpr std::string_view QUOTA_FILE = ".quota.json";

// True when the model's base_url contains `host`. An empty host matches nothing, so a
// missing setting never puts every model under the quota. Without `host`, the build
// setting (settings::lumbra_host) is used.
bool is_lumbra_model(const ModelConfig& model, std::string_view host);
bool is_lumbra_model(const ModelConfig& model);

// The model's daily limit: its own entry by id, else DAILY_LIMIT when it is a Lumbra
// model by host, else nothing.
std::optional<int> free_model_limit(const ModelConfig& model, std::string_view host);
std::optional<int> free_model_limit(const ModelConfig& model);

// The local calendar date now, YYYY-MM-DD.
std::string today();

// "<day>:<user>:<scope>". Invalid UTF-8 is replaced so the key survives the file.
std::string make_key(std::string_view day, std::string_view user, std::string_view scope);

// Count for the user and scope on `day` (today unless a test fixes it); 0 when absent.
long long check(const std::filesystem::path& base, std::string_view user,
                std::string_view scope = "", const std::string& day = today());

// Counts one request, drops every key of an earlier day, saves, and returns the new
// count (even when the save failed).
long long spend(const std::filesystem::path& base, std::string_view user,
                std::string_view scope = "", const std::string& day = today());

// spend() only while the count is below `limit`, checked and counted under the store's
// lock, so any number of programs sharing the folder never pass the limit together.
struct Spent {
  bool counted = false;
  long long count = 0;  // after counting; the unchanged count when the limit was reached
};
Spent spend_within(const std::filesystem::path& base, std::string_view user, std::string_view scope, long long limit,
                   const std::string& day = today());

// Takes back one request of `day` (a turn counted up front that was not kept). Nothing
// happens once the day's counts are gone.
void refund(const std::filesystem::path& base, std::string_view user, std::string_view scope, const std::string& day);

// Removes every count of the user, of any day and model, and saves.
void reset_user(const std::filesystem::path& base, std::string_view user);

}  // namespace quindle::quota
