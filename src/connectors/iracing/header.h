#pragma once

// Decoders of the parts of the mapping that are read without a consistency check: the header,
// the variable table and the session text. They take the mapped bytes as a span, so they work
// on any bytes (and are fuzzed that way); an empty span stands for a mapping that is not open.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "connectors/iracing/layout.h"

namespace stintra::connectors::iracing {

using View = std::span<const std::byte>;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Variable descriptions by name.
using VarTable = std::unordered_map<std::string, VarHeader, NameHash, std::equal_to<>>;

// The first 112 bytes of the mapping.
base::Result<Header> DecodeHeader(View mapping);

// The variable table the header points to. A later description replaces an earlier one of the
// same name; descriptions without a name are skipped.
base::Result<VarTable> DecodeVarHeaders(View mapping, const Header& h);

// The session text up to its first zero byte, bytes unchanged.
base::Result<std::string> ReadSessionText(View mapping, const Header& h);

// Bytes of the mapping that offsets may reach: its fixed size, or less when less is mapped.
std::int64_t MappingLimit(View mapping);

}  // namespace stintra::connectors::iracing
