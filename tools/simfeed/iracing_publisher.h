#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "simfeed/iracing_session.h"
#include "simfeed/iracing_vars.h"
#include "simfeed/publisher.h"
#include "simfeed/shm_writer.h"

namespace stintra::simfeed {

// iRacing's telemetry mapping: 60 ticks a second rotating over three tick buffers, and the
// session text, rewritten (with SessionInfoUpdate bumped) when it changes, checked once a
// second. Only the player's car has full telemetry; every car has the per-car arrays. At most
// 63 race cars, behind the pace car at index 0.
class IRacingPublisher final : public Publisher {
 public:
  static base::Result<std::unique_ptr<IRacingPublisher>> Create(const FeedOptions& options,
                                                                IRacingOptions iracing = {});
  // Clears the connected bit before the mapping goes away.
  ~IRacingPublisher() override;

  std::string_view Kind() const override { return "iracing"; }
  std::vector<std::string> Names() const override { return {shm_.Name()}; }
  std::span<const std::byte> View() const { return shm_.Data(); }
  // The last session text written, UTF-8.
  const std::string& SessionText() const { return session_text_; }
  const std::vector<iracing::VarEntry>& VarTable() const { return vars_; }

 private:
  struct Slot {
    std::size_t offset;
    iracing::VarType type;
    int count;
  };

  IRacingPublisher(const FeedOptions& options, IRacingOptions iracing, ShmWriter shm);
  void WriteHeader();
  void Write(std::size_t index) override;
  void WriteTick();
  void WriteSessionInfo();
  void Set(std::string_view name, double value, int index = 0);
  void CollectIncidents();

  IRacingOptions iracing_;
  ShmWriter shm_;
  std::vector<iracing::VarEntry> vars_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::size_t buf_len_ = 0;
  std::vector<std::byte> tick_;  // composed here, then copied into the next tick buffer
  std::int32_t tick_count_ = 0;
  std::size_t latest_buf_ = iracing::kBufCount - 1;  // so the first tick lands in buffer 0
  std::int32_t info_update_ = 0;
  std::string session_text_;
  std::size_t written_len_ = 0;
  std::vector<int> incidents_;
  std::uint64_t event_cursor_ = 0;
};

}  // namespace stintra::simfeed
