#pragma once

// Fuzz targets run millions of inputs: the lines a hostile input makes the readers log are
// dropped instead of written.

#include <memory>

#include "base/log.h"

namespace stintra::fuzz {

class DiscardSink final : public base::log::Sink {
 public:
  void Write(const base::log::Record&) override {}
};

inline void QuietLog() {
  base::log::SetSink(std::make_shared<DiscardSink>());
}

}  // namespace stintra::fuzz
