#include "connectors/rf2/buffers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simfeed/shm_view_for_test.h"
#include "simfeed/shm_writer.h"

namespace stintra::connectors::rf2 {
namespace {

using ::testing::HasSubstr;

// A buffer as the plug-in lays it out; offsets in the tests are the published ones.
struct Bytes {
  explicit Bytes(std::size_t n) : data(n) {}
  template <typename T>
  void Put(std::size_t offset, T v) {
    std::memcpy(data.data() + offset, &v, sizeof v);
  }
  void Text(std::size_t offset, std::string_view s) {
    std::memcpy(data.data() + offset, s.data(), s.size());
  }
  std::span<const std::byte> View() const { return data; }
  std::vector<std::byte> data;
};

TEST(RF2BuffersTest, ShortViewsAreShortInputErrors) {
  const std::vector<std::byte> small(100);
  RF2Telemetry telemetry;
  RF2Scoring scoring;
  RF2Extended extended;
  RF2Weather weather;
  const std::pair<std::function<base::Status()>, std::string> cases[] = {
      {[&]() -> base::Status {
         auto r = ReadRF2TelemetrySnapshot(std::span(small).first(99), telemetry);
         return r ? base::Status{} : base::Fail(r.error());
       },
       "rf2 telemetry: short input: 99 of 241680 bytes"},
      {[&]() -> base::Status {
         auto r = ReadRF2Scoring(small, scoring);
         return r ? base::Status{} : base::Fail(r.error());
       },
       "rf2 scoring: short input: 100 of 75312 bytes"},
      // The plug-in's extended buffer is 10152 bytes; the old packed reading of 9244 is not enough.
      {[&] { return ReadRF2Extended(std::vector<std::byte>(10151), extended); },
       "rf2 extended: short input: 10151 of 10152 bytes"},
      {[&] { return ReadRF2Weather(std::vector<std::byte>(631), weather); },
       "rf2 weather: short input: 631 of 632 bytes"},
  };
  for (const auto& [decode, message] : cases) {
    auto st = decode();
    ASSERT_FALSE(st) << message;
    EXPECT_EQ(st.error().Message(), message);
    EXPECT_TRUE(st.error().Is(kErrShortInput));
  }
}

TEST(RF2BuffersTest, SnapshotCheckTable) {
  struct Case {
    std::uint32_t begin, end;
    std::int32_t vehicles;
    bool accepted;
  };
  const Case cases[] = {
      {7, 7, 0, true},  {7, 7, 128, true},  {7, 8, 3, false},
      {8, 7, 3, false}, {7, 7, 129, false}, {7, 7, -1, false},
  };
  for (const Case& c : cases) {
    Bytes b(kTelemetrySize);
    b.Put<std::uint32_t>(0, c.begin);
    b.Put<std::uint32_t>(4, c.end);
    b.Put<std::int32_t>(12, c.vehicles);
    RF2Telemetry out;
    auto ok = ReadRF2TelemetrySnapshot(b.View(), out);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, c.accepted) << c.begin << "/" << c.end << " n=" << c.vehicles;
  }
}

TEST(RF2BuffersTest, TelemetryFieldsAtThePublishedOffsets) {
  Bytes b(kTelemetrySize);
  b.Put<std::uint32_t>(0, 3);
  b.Put<std::uint32_t>(4, 3);
  b.Put<std::int32_t>(12, 2);
  const std::size_t v = 16 + 1888;  // second vehicle
  b.Put<std::int32_t>(v + 0, 42);
  b.Text(v + 32, "Oreca 07");
  b.Put<double>(v + 160 + 16, 3.5);   // Pos.Z
  b.Put<double>(v + 232 + 24, 0.25);  // Ori[1].X
  b.Put<std::int32_t>(v + 352, 4);    // Gear
  b.Put<double>(v + 420 + 8, 0.75);   // FilteredBrake
  b.Put<std::uint8_t>(v + 541, 1);    // Overheating
  b.Put<std::int32_t>(v + 600, static_cast<std::int32_t>(0x80000002U));
  b.Put<std::uint8_t>(v + 605, 6);  // MaxGears
  b.Text(v + 638, "Wet");           // RearTireCompoundName
  b.Put<double>(v + 728, 61.5);     // ElectricBoostWaterTemperature
  b.Put<std::uint8_t>(v + 736, 2);  // ElectricBoostMotorState
  const std::size_t w3 = v + 848 + 3 * 260;
  b.Put<double>(w3 + 128 + 16, 360.0);  // Temperature[2]
  b.Put<std::uint8_t>(w3 + 177, 1);     // Flat
  b.Put<double>(w3 + 204, 350.0);       // TireCarcassTemperature
  RF2Telemetry out;
  auto ok = ReadRF2TelemetrySnapshot(b.View(), out);
  ASSERT_TRUE(ok && *ok);
  const RF2VehicleTelemetry& t = out.Vehicles[1];
  EXPECT_EQ(t.ID, 42);
  EXPECT_STREQ(t.VehicleName.data(), "Oreca 07");
  EXPECT_EQ(t.Pos.Z, 3.5);
  EXPECT_EQ(t.Ori[1].X, 0.25);
  EXPECT_EQ(t.Gear, 4);
  EXPECT_EQ(t.FilteredBrake, 0.75);
  EXPECT_EQ(t.Overheating, 1);
  EXPECT_EQ(static_cast<std::uint32_t>(t.CurrentSector), 0x80000002U);
  EXPECT_EQ(t.MaxGears, 6);
  EXPECT_STREQ(t.RearTireCompoundName.data(), "Wet");
  EXPECT_EQ(t.ElectricBoostWaterTemperature, 61.5);
  EXPECT_EQ(t.ElectricBoostMotorState, 2);
  EXPECT_EQ(t.Wheels[3].Temperature[2], 360.0);
  EXPECT_EQ(t.Wheels[3].Flat, 1);
  EXPECT_EQ(t.Wheels[3].TireCarcassTemperature, 350.0);
}

TEST(RF2BuffersTest, ExtendedFieldsWhereThePlugInWritesThem) {
  Bytes b(kExtendedSize);
  b.Text(8, "3.7.15.1");
  b.Put<std::uint8_t>(8259, 1);
  b.Put<std::uint8_t>(9440, 1);
  b.Text(9452, "Race under way");
  b.Put<float>(9716, 22.5F);
  RF2Extended out;
  ASSERT_TRUE(ReadRF2Extended(b.View(), out));
  EXPECT_STREQ(out.Version.data(), "3.7.15.1");
  EXPECT_EQ(out.SessionStarted, 1);
  EXPECT_EQ(out.DirectMemoryAccessEnabled, 1);
  EXPECT_STREQ(out.StatusMessage.data(), "Race under way");
  EXPECT_EQ(out.CurrentPitSpeedLimit, 22.5F);
}

// A writer that keeps rewriting the buffer with the plug-in's counter protocol, each write
// stamping every vehicle with its version, while a reader takes snapshots: an accepted snapshot
// must hold one write only. Without the re-read of the live begin counter after the copy, a write
// that starts after the counters were copied goes unnoticed.
TEST(RF2BuffersTest, AWriteStartedDuringTheCopyIsRejected) {
  constexpr int kVehicles = 128;
  Bytes b(kTelemetrySize);
  b.Put<std::int32_t>(12, kVehicles);
  std::byte* base = b.data.data();
  auto counter = [&](std::size_t offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + offset));
  };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t version = 1; !stop.load(std::memory_order_relaxed); ++version) {
      counter(0).store(version, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      for (int i = 0; i < kVehicles; ++i) {
        std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(base + 16 + 1888 * i))
            .store(static_cast<std::int32_t>(version), std::memory_order_relaxed);
      }
      counter(4).store(version, std::memory_order_release);
      // A quiet spell about as long as a reader's copy, so that writes often begin mid-copy.
      const auto quiet = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < quiet) {
      }
    }
  });
  RF2Telemetry out;
  int accepted = 0;
  int torn = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (accepted < 2000 && std::chrono::steady_clock::now() < until) {
    auto ok = ReadRF2TelemetrySnapshot(b.View(), out);
    ASSERT_TRUE(ok);
    if (!*ok) continue;
    ++accepted;
    for (int i = 0; i < kVehicles; ++i) {
      if (out.Vehicles[i].ID != static_cast<std::int32_t>(out.VersionUpdateBegin)) {
        ++torn;
        break;
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << accepted << " accepted snapshots";
  EXPECT_GT(accepted, 0);
}

TEST(RF2BuffersTest, CandidateNamesFollowTheProcessId) {
  EXPECT_THAT(
      CandidateNames(kScoringBuffer, "4242"),
      ::testing::ElementsAre("$rFactor2SMMP_Scoring$4242", "Global\\$rFactor2SMMP_Scoring$4242"));
  EXPECT_THAT(CandidateNames(kScoringBuffer, ""), ::testing::ElementsAre("$rFactor2SMMP_Scoring$"));
}

TEST(RF2BuffersTest, TheGameFallsBackToTheBareNamesAfterItsOwn) {
  EXPECT_THAT(
      CandidateNames(kTelemetryBuffer, "4242", BufferNaming::kSuffixedThenBare),
      ::testing::ElementsAre("$rFactor2SMMP_Telemetry$4242", "Global\\$rFactor2SMMP_Telemetry$4242",
                             "$rFactor2SMMP_Telemetry$"));
  EXPECT_THAT(CandidateNames(kTelemetryBuffer, "", BufferNaming::kSuffixedThenBare),
              ::testing::ElementsAre("$rFactor2SMMP_Telemetry$"));
}

// Publishes the four buffers at the given sizes (0: not at all) under a process id text of its
// own.
struct Published {
  Published(std::string_view test, std::size_t telemetry, std::size_t weather = kWeatherSize)
      : pid(simfeed::testing::UniqueSuffix(test)) {
    const std::pair<std::string_view, std::size_t> table[] = {{kTelemetryBuffer, telemetry},
                                                              {kScoringBuffer, kScoringSize},
                                                              {kExtendedBuffer, kExtendedSize},
                                                              {kWeatherBuffer, weather}};
    for (const auto& [name, size] : table) {
      if (size == 0) continue;
      auto shm = simfeed::ShmWriter::Create(std::string(name) + pid, size);
      EXPECT_TRUE(shm) << shm.error().Message();
      objects.push_back(std::move(*shm));
    }
  }
  std::string pid;
  std::vector<simfeed::ShmWriter> objects;
};

TEST(RF2BuffersTest, MappedSourceViewsAreCappedAndBoundedByTheRegion) {
  Published p("views", /*telemetry=*/8192, /*weather=*/8192);
  MappedBufferSource source(p.pid, kModeClient);
  ASSERT_TRUE(source.Open(base::Context::Background()));
  EXPECT_EQ(source.Bytes(kTelemetryBuffer).size(), 8192U);      // region smaller than the cap
  EXPECT_EQ(source.Bytes(kWeatherBuffer).size(), kWeatherCap);  // cap smaller than the region
  EXPECT_EQ(source.Bytes(kExtendedBuffer).size(), kExtendedSize);
  EXPECT_TRUE(source.Bytes("$rFactor2SMMP_Other$").empty());
  EXPECT_FALSE(source.HasBuffer("$rFactor2SMMP_Other$"));
  EXPECT_TRUE(source.HasBuffer(kWeatherBuffer));
  EXPECT_TRUE(source.Close());
  EXPECT_TRUE(source.Close());
}

TEST(RF2BuffersTest, OpenNeedsTheModesBuffers) {
  Published p("modes", /*telemetry=*/0);
  MappedBufferSource dedicated(p.pid, kModeDedicated);
  EXPECT_TRUE(dedicated.Open(base::Context::Background()));

  MappedBufferSource client(p.pid, 0);
  auto opened = client.Open(base::Context::Background());
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(),
              HasSubstr("rf2 mapped source: map $rFactor2SMMP_Telemetry$: open file mapping "
                        "\"Global\\\\$rFactor2SMMP_Telemetry$" +
                        p.pid));
  EXPECT_THAT(opened.error().Message(), HasSubstr("OpenFileMappingW failed"));
  EXPECT_TRUE(client.Close());
}

}  // namespace
}  // namespace stintra::connectors::rf2
