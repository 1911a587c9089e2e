// The platform's credential store under secrets.h; the memory fallback and the
// slot keys are shared, each platform file talks to its own store.
#pragma once

#include "core/platform/secrets.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quindle::secrets {

// What identifies a slot in a store: attribute name to value.
using Attributes = std::map<std::string, std::string>;

Attributes attributes_of(const Slot& slot);
// The name a person sees for the entry in the store's own manager.
std::string label_of(const Slot& slot);

// False when the store would not take the secret.
bool service_store(const Slot& slot, const Attributes& attributes, const std::string& secret);
std::optional<std::string> service_lookup(const Attributes& attributes);
void service_clear(const Attributes& attributes);
// The attributes of every entry of ours whose attributes include all of `wanted`.
std::vector<Attributes> service_search(const Attributes& wanted);

}  // namespace quindle::secrets
