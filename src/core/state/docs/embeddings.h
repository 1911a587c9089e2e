// Vectors from an OpenAI-compatible /v1/embeddings endpoint, for collections that name
// one: the chunks get theirs after indexing, a question gets one per turn.
#pragma once

#include "core/base/records.h"
#include "core/state/docs/collections.h"
#include "core/state/docs/index.h"

#include <string>
#include <vector>

namespace quindle::docs {

struct EmbedResult {
  std::vector<std::vector<float>> vectors;  // one per input, in order
  std::string error;                        // non-empty: the server could not be used
  bool ok() const { return error.empty(); }
};

// One request for all `inputs`. `timeout` bounds each network wait, in seconds.
EmbedResult embed(const Embeddings& embeddings, const std::vector<std::string>& inputs, const StopSignal* stop = nullptr,
                  double timeout = 30.0);

// Gives every chunk of the collection without a vector one, in batches; returns the
// server's error when it could not be reached (what was stored stays stored).
std::string add_vectors(Index& index, const Collection& collection, const StopSignal* stop = nullptr,
                        double timeout = 30.0);

}  // namespace quindle::docs
