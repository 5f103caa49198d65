#pragma once

#include <string>

#include "base/error.h"
#include "connectors/iracing/header.h"
#include "utils/mapped_buffer.h"

namespace stintra::connectors::iracing {

// The simulator's mapping, read-only. The view is taken once when mapping, shortened to the
// region the system reports, so no read through it passes the end of the mapped memory.
class SharedMemory {
 public:
  explicit SharedMemory(std::string name = kMappingName);

  // Maps the object; the mapping step's error when it does not exist (yet).
  base::Status Open();
  // Unmaps; nothing to do when nothing is mapped.
  void Close();
  // The mapped bytes; empty while not mapped.
  View Bytes() const { return view_; }

 private:
  utils::MappedBuffer buffer_;
  View view_;
};

}  // namespace stintra::connectors::iracing
