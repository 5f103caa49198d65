#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace stintra::agent {

// Reads the environment variable of that name; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The API key: the first line of `keyFile` when one is given, else STINTRA_API_KEY. Surrounding
// white space is dropped. Errors never carry the key.
base::Result<std::string> ReadAPIKey(const std::optional<std::string>& keyFile,
                                     const EnvLookup& env);

}  // namespace stintra::agent
