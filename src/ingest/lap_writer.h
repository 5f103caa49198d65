#pragma once

// LapWriter: puts completed laps on disk away from the threads that produce them. A producer
// hands a lap and returns at once; one writer thread appends every lap waiting at that moment
// with one write and one flush per spool (laps handed while a flush runs share the next one),
// and only then passes them on, in the order they were handed, to be sent. So a lap is on disk
// before anything sends it, and a session thread never waits for the disk.
//
// Threads: Keep and Pending from any thread; the sink runs on the writer thread. mu_ guards
// queue_, writing_ and stopping_; it is never held while writing or calling the sink.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/wait_group.h"
#include "ingest/lap_spools.h"

namespace stintra::ingest {

class LapWriter {
 public:
  using Sink = std::function<void(std::vector<SpooledLap>)>;

  explicit LapWriter(Sink sink);
  // Writes what is still waiting and passes it on, then stops.
  ~LapWriter();
  LapWriter(const LapWriter&) = delete;
  LapWriter& operator=(const LapWriter&) = delete;

  // Keeps `frame` in `spool` (null: in memory only) and then passes it to the sink.
  void Keep(std::shared_ptr<LapSpool> spool, LapFrameRef frame);

  // Laps handed and not yet passed to the sink.
  std::size_t Pending() const;

 private:
  struct Waiting {
    std::shared_ptr<LapSpool> spool;
    LapFrameRef frame;
  };

  void run();
  // One group commit: each spool's laps in one append; the laps as they go to the sink.
  static std::vector<SpooledLap> write(std::vector<Waiting> laps);

  const Sink sink_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Waiting> queue_;
  std::size_t writing_ = 0;  // laps taken from queue_ and not yet passed on
  bool stopping_ = false;
  base::TaskGroup thread_;  // last, so that it is joined before the members above go
};

}  // namespace stintra::ingest
