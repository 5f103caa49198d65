#pragma once

// Copying the newest tick buffer without tearing: the simulator rotates over up to four buffers
// and moves a buffer's tick count only once its data is in place, so a copy is good when the
// count it was taken under is still the same after the copy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "connectors/iracing/header.h"

namespace stintra::connectors::iracing {

struct TickRead {
  std::span<const std::byte> Bytes{};  // the first BufLen bytes of the scratch buffer
  std::int32_t TickCount = 0;
  bool Ok = false;
};

// Reads the header again after a copy; DecodeHeader of the mapping in production.
using HeaderReader = std::function<base::Result<Header>()>;

// Copies the newest tick buffer of `h` into `scratch` (grown when too small and kept by the
// caller for the next call), trying at most `tries` times.
TickRead ReadTickSnapshot(View mapping, Header h, std::vector<std::byte>& scratch, int tries);
TickRead ReadTickSnapshot(View mapping, Header h, std::vector<std::byte>& scratch, int tries,
                          const HeaderReader& reread);

}  // namespace stintra::connectors::iracing
