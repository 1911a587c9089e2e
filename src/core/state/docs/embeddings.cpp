/*
 * Posts texts to an embeddings server as JSON, turns the reply into float vectors, and uses that
 * to fill in the vectors an index lacks. add_vectors asks the Index for a batch of chunks without
 * one, sends their text through embed and stores the result under the chunk ids before it asks
 * again. Failures travel as text, in EmbedResult::error or the returned string, where empty means
 * no error.
 */
#include "core/state/docs/embeddings.h"

#include "core/base/json.h"
#include "core/platform/http.h"

#include <cstdlib>

namespace quindle::docs {

namespace {

constexpr std::size_t kBatch = 32;

std::string endpoint(const std::string& url) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base ending in /v1/ loses its slash and becomes /v1/embeddings; one that already ends in
  // /embeddings is kept, so either form can be configured.
  if (base.ends_with("/embeddings")) return base;
  return base + "/embeddings";
}

}  // namespace

EmbedResult embed(const Embeddings& embeddings, const std::vector<std::string>& inputs, const StopSignal* stop,
                  double timeout) {
  EmbedResult result;
  if (inputs.empty()) return result;
  json body = json::object();
  body["model"] = embeddings.model;
  body["input"] = inputs;
  http::Request request;
  request.method = "POST";
  request.url = endpoint(embeddings.url);
  request.headers = {{"Content-Type", "application/json"}};
  if (!embeddings.api_key_env.empty()) {
    // The setting holds the name of an environment variable, not the key; when that is unset or
    // empty the request goes out without an Authorization header.
    if (const char* key = std::getenv(embeddings.api_key_env.c_str()); key && *key) {
      request.headers.emplace_back("Authorization", std::string("Bearer ") + key);
    }
  }
  request.body = jsonutil::dump_ascii(body);
  request.timeout = timeout;
  request.stop = stop;
  const http::FetchResult fetched = http::fetch(request);
  if (fetched.outcome == http::Outcome::failed) {
    result.error = fetched.error;
    return result;
  }
  if (!fetched.ok()) {
    result.error = "HTTP " + std::to_string(fetched.status);
    return result;
  }
  const std::optional<json> reply = jsonutil::parse(fetched.body);
  const json* data = reply ? jsonutil::get_member(*reply, "data") : nullptr;
  if (!data || !data->is_array() || data->size() != inputs.size()) {
    result.error = "unexpected reply from the embeddings server";
    return result;
  }
  result.vectors.resize(inputs.size());
  for (std::size_t i = 0; i < data->size(); ++i) {
    const json& item = (*data)[i];
    const json* vector = jsonutil::get_member(item, "embedding");
    // The reply's own index picks the slot, so items may come in another order; without an
    // unsigned index the position in the reply counts.
    std::size_t slot = i;
    if (const json* index = jsonutil::get_member(item, "index"); index && index->is_number_unsigned()) {
      slot = index->get<std::size_t>();
    }
    if (!vector || !vector->is_array() || slot >= inputs.size()) {
      result.error = "unexpected reply from the embeddings server";
      result.vectors.clear();
      return result;
    }
    for (const json& x : *vector) result.vectors[slot].push_back(x.is_number() ? x.get<float>() : 0.0f);
  }
  return result;
}

std::string add_vectors(Index& index, const Collection& collection, const StopSignal* stop, double timeout) {
  if (!collection.embeddings.configured()) return {};
  for (;;) {
    if (stop && stop->is_set()) return {};
    // The loop ends because a stored batch no longer counts as missing: 70 chunks go as 32, 32 and
    // 6, and the fourth query comes back empty.
    const auto missing = index.chunks_without_vectors(collection.name, collection.embeddings.model, kBatch);
    if (missing.empty()) return {};
    std::vector<std::string> inputs;
    for (const auto& [id, body] : missing) inputs.push_back(body);
    EmbedResult result = embed(collection.embeddings, inputs, stop, timeout);
    if (!result.ok()) return result.error;
    std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
    for (std::size_t i = 0; i < missing.size(); ++i) rows.emplace_back(missing[i].first, std::move(result.vectors[i]));
    if (!index.store_vectors(collection.embeddings.model, rows)) return index.database().error();
  }
}

}  // namespace quindle::docs
