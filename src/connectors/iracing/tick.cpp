#include "connectors/iracing/tick.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace stintra::connectors::iracing {
namespace {

// Index of the entry with the greatest tick count among the first min(NumBuf, 4); the lower
// index wins a tie.
std::size_t Newest(const Header& h) {
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(h.NumBuf), kMaxVarBufs);
  std::size_t best = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (h.VarBufs[k].TickCount > h.VarBufs[best].TickCount) best = k;
  }
  return best;
}

}  // namespace

TickRead ReadTickSnapshot(View mapping, Header h, std::vector<std::byte>& scratch, int tries) {
  return ReadTickSnapshot(mapping, h, scratch, tries, [mapping] { return DecodeHeader(mapping); });
}

TickRead ReadTickSnapshot(View mapping, Header h, std::vector<std::byte>& scratch, int tries,
                          const HeaderReader& reread) {
  if (mapping.empty()) return {};
  for (int attempt = 0; attempt < tries; ++attempt) {
    // No buffer longer than the mapping can be valid: refuse before allocating for it.
    if (h.NumBuf <= 0 || h.BufLen <= 0 || h.BufLen > MappingLimit(mapping)) return {};
    const auto len = static_cast<std::size_t>(h.BufLen);
    if (scratch.size() < len) scratch.resize(len);
    const std::size_t k = Newest(h);
    const std::int32_t tick = h.VarBufs[k].TickCount;
    const std::int32_t offset = h.VarBufs[k].BufOffset;
    if (offset < 0 || std::int64_t{offset} + h.BufLen > MappingLimit(mapping)) return {};
    std::atomic_thread_fence(std::memory_order_acquire);
    std::memcpy(scratch.data(), mapping.data() + offset, len);
    auto fresh = reread();
    if (!fresh) return {};
    if (fresh->VarBufs[k].TickCount == tick) {
      return {std::span<const std::byte>(scratch.data(), len), tick, true};
    }
    h = *fresh;  // overwritten during the copy: choose again from what is there now
  }
  return {};
}

}  // namespace stintra::connectors::iracing
