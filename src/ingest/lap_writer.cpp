#include "ingest/lap_writer.h"

#include <map>
#include <utility>

#include "base/log.h"

namespace stintra::ingest {

LapWriter::LapWriter(Sink sink) : sink_(std::move(sink)) {
  thread_.Go("lap spool writer", [this] { run(); });
}

LapWriter::~LapWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.Wait();
}

void LapWriter::Keep(std::shared_ptr<LapSpool> spool, LapFrameRef frame) {
  if (!frame) return;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(spool), std::move(frame)});
  }
  wake_.notify_one();
}

std::size_t LapWriter::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + writing_;
}

void LapWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything handed went on
    std::vector<Waiting> laps = std::exchange(queue_, {});
    writing_ = laps.size();
    lock.unlock();
    sink_(write(std::move(laps)));
    lock.lock();
    writing_ = 0;
  }
}

std::vector<SpooledLap> LapWriter::write(std::vector<Waiting> laps) {
  // Each spool's laps, in the order handed.
  std::map<LapSpool*, std::vector<std::size_t>> bySpool;
  for (std::size_t i = 0; i < laps.size(); ++i) {
    if (laps[i].spool) bySpool[laps[i].spool.get()].push_back(i);
  }
  std::vector<std::uint64_t> ids(laps.size(), 0);
  for (auto& [spool, indexes] : bySpool) {
    std::vector<LapFrameRef> frames;
    frames.reserve(indexes.size());
    for (std::size_t i : indexes)
      frames.push_back(laps[i].frame);
    auto appended = spool->AppendAll(frames);
    if (!appended) {
      base::log::Warn("lap spool: lap kept in memory only",
                      {{"error", appended.error().Message()}, {"laps", indexes.size()}});
      for (std::size_t i : indexes)
        laps[i].spool.reset();
      continue;
    }
    for (std::size_t k = 0; k < indexes.size(); ++k)
      ids[indexes[k]] = (*appended)[k];
  }
  std::vector<SpooledLap> out;
  out.reserve(laps.size());
  for (std::size_t i = 0; i < laps.size(); ++i)
    out.push_back({std::move(laps[i].frame), std::move(laps[i].spool), ids[i]});
  return out;
}

}  // namespace stintra::ingest
