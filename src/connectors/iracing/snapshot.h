#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "connectors/iracing/header.h"

namespace stintra::connectors::iracing {

// One consistent reading of a tick: the copied tick buffer with the header and the variable
// table it was taken under. Values are read by variable name; a name that is not in the table,
// a position outside the buffer or a type without a readable value gives nothing.
struct Snapshot {
  std::int32_t TickCount = 0;
  iracing::Header Header{};
  std::shared_ptr<const VarTable> Vars;
  std::span<const std::byte> Buffer{};  // borrowed from the reading loop's scratch buffer

  // Element `index` (0 for a single value). One-byte types read as 1.0 or 0.0.
  std::optional<double> Float(std::string_view name, std::int64_t index = 0) const;
  // One-byte types read as 0..255; floats are truncated toward zero (saturating, NaN as 0).
  std::optional<std::int32_t> Int(std::string_view name, std::int64_t index = 0) const;

  // All `Count` elements, or nothing when any of them cannot be read.
  std::optional<std::vector<std::int32_t>> IntArray(std::string_view name) const;
  std::optional<std::vector<double>> FloatArray(std::string_view name) const;
  // Non-zero first bytes of the elements.
  std::optional<std::vector<bool>> BoolArray(std::string_view name) const;

 private:
  const VarHeader* Find(std::string_view name) const;
};

}  // namespace stintra::connectors::iracing
