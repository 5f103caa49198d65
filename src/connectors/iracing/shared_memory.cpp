/*
 * Maps the named object and keeps a view of kMappingSize bytes over it; Open returns at once while
 * a view is held.
 */
#include "connectors/iracing/shared_memory.h"

#include <utility>
#include <vector>

namespace stintra::connectors::iracing {

SharedMemory::SharedMemory(std::string name) : buffer_(std::vector<std::string>{std::move(name)}) {}

base::Status SharedMemory::Open() {
  if (!view_.empty()) return {};
  if (auto mapped = buffer_.MapFile(); !mapped) return mapped;
  auto view = buffer_.View(static_cast<std::size_t>(kMappingSize));
  if (!view) {
    // Unmapping here means a failed Open never leaves a mapping behind an empty view_.
    buffer_.Close();
    return base::Fail(std::move(view.error()));
  }
  view_ = *view;
  return {};
}

void SharedMemory::Close() {
  view_ = {};
  buffer_.Close();
}

}  // namespace stintra::connectors::iracing
