// The platform's credential store under secrets.h; the memory fallback and the
// slot keys are shared, each platform file talks to its own store.
#pragma once

#include "core/platform/secrets.h"

#include <map>
#include <optional>
#include <string>

namespace quindle::secrets {

// What identifies a slot in a store: attribute name to value.
using Attributes = std::map<std::string, std::string>;

Attributes _attributes(const Slot& slot);
// The name a person sees for the entry in the store's own manager.
std::string _label(const Slot& slot);

// False when the store would not take the secret.
bool _service_store(const Slot& slot, const Attributes& attributes, const std::string& secret);
std::optional<std::string> _service_lookup(const Attributes& attributes);
void _service_clear(const Attributes& attributes);

}  // namespace quindle::secrets
