/*
 * Reads typed values out of a copied tick buffer by variable name, checking each element's byte
 * range against the buffer before loading it. Find looks the name up in the shared variable table,
 * Position turns offset, index and element size into a checked byte position, and ReadFloat or
 * ReadInt convert the stored type to the one asked for. The array readers first check that the
 * first and last elements fit, then read each element in turn and give nothing if any one read
 * fails.
 */
#include "connectors/iracing/snapshot.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace stintra::connectors::iracing {
namespace {

// memcpy reads a value at any byte position whatever its alignment; callers load only after
// Position has accepted the element.
template <typename T>
T Load(std::span<const std::byte> buffer, std::int64_t at) {
  T value;
  std::memcpy(&value, buffer.data() + at, sizeof(T));
  return value;
}

// Where element `index` of `v` starts, when the whole element lies inside the buffer.
std::optional<std::int64_t> Position(const VarHeader& v, std::int64_t index,
                                     std::span<const std::byte> buffer) {
  const std::int64_t size = ElementSize(v.Type);
  // A type with no known size gives no position, so its variables read as nothing.
  if (size == 0) return std::nullopt;
  // Example: Offset 16, index 2, size 4 gives p = 24; the element needs bytes 24..27, so a 28-byte
  // buffer accepts it and a 27-byte one does not.
  const std::int64_t p = std::int64_t{v.Offset} + index * size;
  // A negative index or offset makes p negative and is refused here, as is any element running
  // past the end.
  if (p < 0 || p + size > static_cast<std::int64_t>(buffer.size())) return std::nullopt;
  return p;
}

// True when every one of the variable's elements lies inside the buffer; checked before a list
// is allocated, so a hostile count cannot make one larger than the buffer.
bool WholeArrayInside(const VarHeader& v, std::span<const std::byte> buffer) {
  // A count of zero or less is an empty list; otherwise elements are contiguous, so checking the
  // first and last covers all of them.
  if (v.Count <= 0) return true;
  return Position(v, 0, buffer) && Position(v, std::int64_t{v.Count} - 1, buffer);
}

std::int32_t TruncateToInt32(double d) {
  // NaN gives 0 and out-of-range values saturate, e.g. 3e9 gives 2147483647; in range, the cast
  // truncates toward zero, so -2.7 gives -2.
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(d);
}

std::optional<double> ReadFloat(const VarHeader& v, std::int64_t index,
                                std::span<const std::byte> buffer) {
  const auto p = Position(v, index, buffer);
  if (!p) return std::nullopt;
  switch (v.Type) {
    case kChar:
    case kBool:
      // Any non-zero byte reads as 1.0, so a stored 7 and a stored 1 look the same.
      return Load<std::uint8_t>(buffer, *p) != 0 ? 1.0 : 0.0;
    case kInt:
    case kBitField:
      return Load<std::int32_t>(buffer, *p);
    case kFloat:
      return Load<float>(buffer, *p);
    case kDouble:
      return Load<double>(buffer, *p);
    default:
      return std::nullopt;
  }
}

std::optional<std::int32_t> ReadInt(const VarHeader& v, std::int64_t index,
                                    std::span<const std::byte> buffer) {
  const auto p = Position(v, index, buffer);
  if (!p) return std::nullopt;
  switch (v.Type) {
    case kChar:
    case kBool:
      return Load<std::uint8_t>(buffer, *p);
    case kInt:
    case kBitField:
      return Load<std::int32_t>(buffer, *p);
    case kFloat:
      return TruncateToInt32(Load<float>(buffer, *p));
    case kDouble:
      return TruncateToInt32(Load<double>(buffer, *p));
    default:
      return std::nullopt;
  }
}

template <typename T, typename ReadOne>
std::optional<std::vector<T>> ReadArray(const VarHeader* v, std::span<const std::byte> buffer,
                                        ReadOne read) {
  if (v == nullptr || !WholeArrayInside(*v, buffer)) return std::nullopt;
  std::vector<T> out;
  // WholeArrayInside has bounded Count by the buffer length, so this reservation cannot exceed the
  // buffer's element capacity.
  out.reserve(static_cast<std::size_t>(std::max(v->Count, 0)));
  for (std::int32_t i = 0; i < v->Count; ++i) {
    auto value = read(*v, i, buffer);
    // One unreadable element discards the whole list rather than returning a shorter one.
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

}  // namespace

const VarHeader* Snapshot::Find(std::string_view name) const {
  // A snapshot built without a table finds no variable at all.
  if (!Vars) return nullptr;
  const auto it = Vars->find(name);
  return it == Vars->end() ? nullptr : &it->second;
}

std::optional<double> Snapshot::Float(std::string_view name, std::int64_t index) const {
  const VarHeader* v = Find(name);
  return v != nullptr ? ReadFloat(*v, index, Buffer) : std::nullopt;
}

std::optional<std::int32_t> Snapshot::Int(std::string_view name, std::int64_t index) const {
  const VarHeader* v = Find(name);
  return v != nullptr ? ReadInt(*v, index, Buffer) : std::nullopt;
}

std::optional<std::vector<std::int32_t>> Snapshot::IntArray(std::string_view name) const {
  return ReadArray<std::int32_t>(Find(name), Buffer, ReadInt);
}

std::optional<std::vector<double>> Snapshot::FloatArray(std::string_view name) const {
  return ReadArray<double>(Find(name), Buffer, ReadFloat);
}

std::optional<std::vector<bool>> Snapshot::BoolArray(std::string_view name) const {
  return ReadArray<bool>(Find(name), Buffer,
                         [](const VarHeader& v, std::int64_t i,
                            std::span<const std::byte> buffer) -> std::optional<bool> {
                           // Only the element's first byte is tested, whatever the size of its
                           // type.
                           const auto p = Position(v, i, buffer);
                           if (!p) return std::nullopt;
                           return Load<std::uint8_t>(buffer, *p) != 0;
                         });
}

}  // namespace stintra::connectors::iracing
