#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "simfeed/publisher.h"
#include "simfeed/shm_writer.h"

namespace stintra::simfeed {

struct AcOptions {
  int player = 0;  // the car the pages describe
};

// Assetto Corsa's pages: physics at the physics rate (333 Hz), graphics at 60 Hz and the static
// page once a second, all for the player's car only.
class AcPublisher final : public Publisher {
 public:
  enum class Page : std::size_t { kPhysics, kGraphics, kStatic };

  static base::Result<std::unique_ptr<AcPublisher>> Create(const FeedOptions& options,
                                                           AcOptions ac = {});
  // Reports the simulator as off before the pages go away.
  ~AcPublisher() override;

  std::string_view Kind() const override { return "ac"; }
  std::vector<std::string> Names() const override;
  std::span<const std::byte> View(Page page) const {
    return pages_[static_cast<std::size_t>(page)].Data();
  }

 private:
  AcPublisher(const FeedOptions& options, AcOptions ac, std::vector<ShmWriter> pages);
  void Write(std::size_t index) override;
  void WritePhysics(const CarSample& s, const SessionSample& session);
  void WriteGraphics(const CarSample& s, const CarTiming& t, const SessionSample& session);
  void WriteStatic();

  AcOptions ac_;
  std::vector<ShmWriter> pages_;
  std::int32_t physics_packet_ = 0;
  std::int32_t graphics_packet_ = 0;
};

}  // namespace stintra::simfeed
