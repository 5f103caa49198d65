// LapWriter over a real spool in a folder of the test's own.

#include "ingest/lap_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "ingest/testing/records.h"

namespace stintra::ingest {
namespace {

namespace fs = std::filesystem;

// What the writer passed on, and a gate that holds the writer thread inside the sink.
class Received {
 public:
  LapWriter::Sink Sink() {
    return [this](std::vector<SpooledLap> laps) {
      std::unique_lock lock(mu_);
      for (auto& lap : laps)
        laps_.push_back(std::move(lap));
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` laps have arrived.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return laps_.size() >= n; });
  }
  std::vector<SpooledLap> Laps() {
    std::lock_guard lock(mu_);
    return laps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  std::vector<SpooledLap> laps_;
};

class LapWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("lap-writer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    spool_ = std::shared_ptr<LapSpool>(LapSpool::Open(dir_.string(), "Srv").value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<int> LapNumbers(const std::vector<SpooledLap>& laps) {
    std::vector<int> out;
    for (const auto& lap : laps)
      out.push_back(lap.frame->lap_number());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<LapSpool> spool_;
  Received received_;
};

// Laps handed while a flush is under way share the next one, and go on in the order handed,
// each on disk with its id before anything could send it.
TEST_F(LapWriterTest, LapsHandedDuringAFlushShareTheNextOne) {
  LapWriter writer(received_.Sink());
  received_.Hold();
  writer.Keep(spool_, testing::Lap(7, 1));
  ASSERT_TRUE(received_.WaitFor(1));  // the writer is now held inside the sink
  for (int lap = 2; lap <= 21; ++lap)
    writer.Keep(spool_, testing::Lap(7, lap));
  EXPECT_EQ(writer.Pending(), 21u) << "handed laps count until they are passed on";
  received_.Release();
  ASSERT_TRUE(received_.WaitFor(21));
  ASSERT_TRUE(testing::WaitUntil([&] { return writer.Pending() == 0; }));
  EXPECT_EQ(spool_->Flushes(), 2u);
  const auto laps = received_.Laps();
  std::vector<int> expected;
  for (int lap = 1; lap <= 21; ++lap)
    expected.push_back(lap);
  EXPECT_EQ(LapNumbers(laps), expected);
  for (std::size_t i = 0; i < laps.size(); ++i) {
    EXPECT_EQ(laps[i].spool, spool_);
    EXPECT_EQ(laps[i].id, i + 1);
  }
  EXPECT_EQ(spool_->Pending(), 21u);
}

// Laps without a spool, and laps whose spool cannot take them, still go on, in order, kept in
// memory only; the writer's end writes and passes on whatever is still waiting.
TEST_F(LapWriterTest, LapsInMemoryOnlyKeepTheirPlaceAndNothingIsLeftAtTheEnd) {
  base::log::Capture capture;
  auto other = std::shared_ptr<LapSpool>(LapSpool::Open(dir_.string(), "Other").value());
  fs::remove(dir_ / LapSpool::FileName("Other"));
  fs::create_directory(dir_ / LapSpool::FileName("Other"));  // a folder in the file's way
  {
    LapWriter writer(received_.Sink());
    writer.Keep(spool_, testing::Lap(1, 1));
    writer.Keep(nullptr, testing::Lap(2, 1));
    writer.Keep(other, testing::Lap(3, 1));
    writer.Keep(spool_, testing::Lap(1, 2));
  }
  const auto laps = received_.Laps();
  ASSERT_EQ(laps.size(), 4u);
  std::vector<std::uint64_t> drivers;
  for (const auto& lap : laps)
    drivers.push_back(lap.frame->driver_id());
  EXPECT_EQ(drivers, (std::vector<std::uint64_t>{1, 2, 3, 1}));
  EXPECT_EQ(laps[0].spool, spool_);
  EXPECT_EQ(laps[1].spool, nullptr);
  EXPECT_EQ(laps[2].spool, nullptr) << "a spool that failed keeps nothing";
  EXPECT_EQ(laps[3].spool, spool_);
  EXPECT_EQ(spool_->Pending(), 2u);
  EXPECT_EQ(capture.Matching("lap kept in memory only").size(), 1u);
}

}  // namespace
}  // namespace stintra::ingest
