#pragma once

// UTF-8 handling for text headed into protobuf string fields. Those must hold valid UTF-8: a
// peer rejects a message (and with it the whole batch) that carries anything else, and the model
// cannot promise that every simulator's bytes are clean.

#include <string>
#include <string_view>

namespace stintra::convert {

// `*out` = `s` when it is valid UTF-8; otherwise `s` with every byte that does not start a
// well-formed sequence replaced by U+FFFD. Reuses the capacity of `*out`.
void AssignText(std::string_view s, std::string* out);

}  // namespace stintra::convert
