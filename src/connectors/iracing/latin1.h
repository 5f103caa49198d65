#pragma once

#include <string>
#include <string_view>

namespace stintra::connectors::iracing {

// `text` unchanged when it is valid UTF-8; otherwise every byte read as a Latin-1 character and
// written as UTF-8. The simulator writes its session text in its Windows code page, so a name
// such as "Jürgen" arrives as one byte per letter.
std::string Latin1ToUtf8IfInvalid(std::string_view text);

}  // namespace stintra::connectors::iracing
