/*
 * Decodes the header, the variable table and the session text from a span of mapped bytes. Every
 * offset taken from the header is checked against MappingLimit before a pointer into the span is
 * formed. DecodeHeader copies the header in one memcpy behind an acquire fence, and the other two
 * functions read the regions that the decoded Header names. An empty span gives the not-open
 * error, except where a zero or negative count or length returns an empty result first.
 */
#include "connectors/iracing/header.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "utils/c_string.h"

namespace stintra::connectors::iracing {
namespace {

// Fields are copied straight into native integers, so the values are only right on a little-endian
// host.
static_assert(std::endian::native == std::endian::little, "the mapping is little-endian");

constexpr char kNotOpen[] = "iracing: mapping not open";

template <typename T>
T Load(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

std::string Text(const std::byte* at, std::size_t capacity) {
  // Per the tests, the string stops at the first zero byte within capacity, or takes all capacity
  // bytes when there is none.
  return utils::CToGoString(std::span(reinterpret_cast<const char*>(at), capacity));
}

// Layout of one 144-byte description: three int32 at 0, 4 and 8, a byte at 12, then name 32 bytes
// at 16, desc 64 at 48 and unit 32 at 112, which ends at 144.
VarHeader DecodeVarHeader(const std::byte* at) {
  VarHeader v;
  v.Type = Load<std::int32_t>(at);
  v.Offset = Load<std::int32_t>(at + 4);
  v.Count = Load<std::int32_t>(at + 8);
  v.CountAsTime = Load<std::uint8_t>(at + 12);
  v.Name = Text(at + 16, 32);
  v.Desc = Text(at + 48, 64);
  v.Unit = Text(at + 112, 32);
  return v;
}

}  // namespace

std::int64_t MappingLimit(View mapping) {
  // A 4096-byte view gives 4096; a view larger than kMappingSize is capped at kMappingSize.
  return std::min<std::int64_t>(kMappingSize, static_cast<std::int64_t>(mapping.size()));
}

base::Result<Header> DecodeHeader(View mapping) {
  if (mapping.empty()) return base::Fail(kNotOpen);
  if (mapping.size() < kHeaderSize) {
    return base::Fail(
        base::Errorf("iracing: read header: mapping holds {} bytes, the header needs {}",
                     mapping.size(), kHeaderSize));
  }
  // The simulator rewrites the header while it is read: copy it in one go, and make sure the
  // compiler reads memory again on every call instead of reusing an earlier copy.
  std::byte raw[kHeaderSize];
  std::atomic_thread_fence(std::memory_order_acquire);
  std::memcpy(raw, mapping.data(), kHeaderSize);
  Header h;
  std::int32_t fields[10];
  // The ten int32 fields occupy bytes 0..39. Buffer entries start at 48 in 16-byte strides, with
  // the tick at +0 and the offset at +4; the last offset ends at byte 104, inside the 112.
  std::memcpy(fields, raw, sizeof(fields));
  h.Version = fields[0];
  h.Status = fields[1];
  h.TickRate = fields[2];
  h.SessionInfoUpdate = fields[3];
  h.SessionInfoLen = fields[4];
  h.SessionInfoOffset = fields[5];
  h.NumVars = fields[6];
  h.VarHeaderOffset = fields[7];
  h.NumBuf = fields[8];
  h.BufLen = fields[9];
  for (std::size_t k = 0; k < kMaxVarBufs; ++k) {
    h.VarBufs[k].TickCount = Load<std::int32_t>(raw + 48 + 16 * k);
    h.VarBufs[k].BufOffset = Load<std::int32_t>(raw + 52 + 16 * k);
  }
  return h;
}

base::Result<VarTable> DecodeVarHeaders(View mapping, const Header& h) {
  if (h.NumVars <= 0) return VarTable{};
  if (mapping.empty()) return base::Fail(kNotOpen);
  // Computed in 64 bits: INT32_MAX variables times 144 is 309237645168, which would overflow 32
  // bits.
  const std::int64_t total = std::int64_t{h.NumVars} * std::int64_t{kVarHeaderSize};
  if (h.VarHeaderOffset < 0 || h.VarHeaderOffset + total > MappingLimit(mapping)) {
    return base::Fail(base::Errorf("iracing: var header slice out of range (offset={} total={})",
                                   h.VarHeaderOffset, total));
  }
  VarTable table;
  table.reserve(static_cast<std::size_t>(h.NumVars));
  const std::byte* at = mapping.data() + h.VarHeaderOffset;
  for (std::int32_t i = 0; i < h.NumVars; ++i, at += kVarHeaderSize) {
    VarHeader v = DecodeVarHeader(at);
    if (v.Name.empty()) continue;
    // The name is copied before v is moved, so the key never depends on v's state after the move.
    std::string key = v.Name;
    // insert_or_assign, so a later description with the same name replaces the earlier one.
    table.insert_or_assign(std::move(key), std::move(v));
  }
  return table;
}

base::Result<std::string> ReadSessionText(View mapping, const Header& h) {
  // A zero or negative length returns "" before the open and range checks, so a bad offset then
  // goes unreported.
  if (h.SessionInfoLen <= 0) return std::string();
  if (mapping.empty()) return base::Fail(kNotOpen);
  if (h.SessionInfoOffset < 0 ||
      std::int64_t{h.SessionInfoOffset} + h.SessionInfoLen > MappingLimit(mapping)) {
    return base::Fail(base::Errorf("iracing: session info slice out of range (offset={} len={})",
                                   h.SessionInfoOffset, h.SessionInfoLen));
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return Text(mapping.data() + h.SessionInfoOffset, static_cast<std::size_t>(h.SessionInfoLen));
}

}  // namespace stintra::connectors::iracing
