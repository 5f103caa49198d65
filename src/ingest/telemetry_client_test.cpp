// The telemetry batches of TelemetryClient: motion rate and detail-frame rules, without a
// network. Sample times come from a ManualClock.

#include "ingest/telemetry_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "convert/convert.h"

namespace stintra::ingest {
namespace {

namespace ingestv1 = ::stintra::ingest::v1;
using std::chrono::milliseconds;

model::Telemetry Car(std::uint64_t id, base::WallTime t) {
  model::Telemetry s;
  s.DriverID = id;
  s.Time = t;
  s.VehicleName = "GT3";
  s.LocalVelocity = {0, 0, 50};
  s.EngineMaxRPM = 9000;
  s.FuelCapacity = 100;
  s.Fuel = 60;
  for (auto& w : s.Wheels)
    w.BrakeTemp = 400;
  return s;
}

// "M" motion, "S" detail snapshot, "D" detail delta (with "0" when empty), per sample.
std::vector<std::string> Frames(const ingestv1::TelemetrySampleBatch& batch) {
  std::vector<std::string> out;
  for (const auto& s : batch.samples()) {
    std::string kind = std::to_string(s.driver_id());
    if (s.has_motion()) {
      kind += "M";
    } else if (s.detail().has_fuel_capacity() && s.detail().wheels_size() == 4) {
      kind += "S";
    } else {
      kind += convert::DetailFrameEmpty(&s.detail()) ? "D0" : "D";
    }
    out.push_back(kind);
  }
  return out;
}

using V = std::vector<std::string>;

class TelemetryClientTest : public ::testing::Test {
 protected:
  V Batch(const std::vector<model::Telemetry>& samples) {
    client_.BuildBatch(samples, &batch_);
    return Frames(batch_);
  }
  model::Telemetry At(base::Duration offset, std::uint64_t id = 7) {
    return Car(id, start_ + offset);
  }

  base::ManualClock clock_;
  const base::WallTime start_ = clock_.Now();
  TelemetryClient client_{nullptr, "http://unused", "key"};
  ingestv1::TelemetrySampleBatch batch_;
};

TEST_F(TelemetryClientTest, FirstSampleOfEachCarGivesMotionAndSnapshot) {
  EXPECT_EQ(Batch({At(milliseconds(0), 1), At(milliseconds(0), 2)}), (V{"1M", "1S", "2M", "2S"}));
}

TEST_F(TelemetryClientTest, SnapshotPassEveryFiveSecondsCoversEverySample) {
  Batch({At(milliseconds(0))});
  EXPECT_EQ(Batch({At(milliseconds(4999))}), (V{"7M", "7D0"}));  // heartbeat after 1 s idle
  EXPECT_EQ(Batch({At(milliseconds(5000)), At(milliseconds(5040))}),
            (V{"7S", "7M", "7S"}));  // the first is within 25 Hz of the last motion frame
}

TEST_F(TelemetryClientTest, DetailDeltasRespectTheFloorTheHeartbeatAndTheBoost) {
  auto fuel = [&](int ms, double f) {
    auto s = At(milliseconds(ms));
    s.Fuel = f;
    return s;
  };
  Batch({At(milliseconds(0))});
  const struct {
    const char* name;
    model::Telemetry sample;
    V want;
  } steps[] = {
      {"changed within the 40 ms floor", fuel(39, 50), V{}},
      {"changed past the floor", fuel(41, 50), V{"7M", "7D"}},
      {"unchanged within a second", fuel(600, 50), V{"7M"}},
      {"unchanged after a second: heartbeat", fuel(1041, 50), V{"7M", "7D0"}},
  };
  for (const auto& s : steps)
    EXPECT_EQ(Batch({s.sample}), s.want) << s.name;

  // A brake temperature jump of 20.5 starts a 2 s boost: changes go out inside the floor.
  auto hot = At(milliseconds(1100));
  hot.Fuel = 50;
  hot.Wheels[2].BrakeTemp = 420.5;
  EXPECT_EQ(Batch({hot}), (V{"7M", "7D"}));
  auto boosted = hot;
  boosted.Time = start_ + milliseconds(1110);
  boosted.Fuel = 49;
  EXPECT_EQ(Batch({boosted}), (V{"7D"}));  // motion held at 25 Hz, detail let through
  auto after = boosted;
  after.Time = start_ + milliseconds(3120);
  after.Fuel = 48;
  EXPECT_EQ(Batch({after}), (V{"7M", "7D"}));
  auto late = after;
  late.Time = start_ + milliseconds(3130);
  late.Fuel = 47;
  EXPECT_EQ(Batch({late}), (V{})) << "boost over: the floor is back";
}

TEST_F(TelemetryClientTest, MotionOnlySamplesLeaveTheDetailBaselineAlone) {
  Batch({At(milliseconds(0))});
  auto motionOnly = At(milliseconds(100));
  motionOnly.MotionOnly = true;
  motionOnly.Fuel = 1;  // would be a change
  EXPECT_EQ(Batch({motionOnly}), (V{"7M"}));
  // The baseline is still the first sample: an unchanged sample gives no delta.
  EXPECT_EQ(Batch({At(milliseconds(200))}), (V{"7M"}));
}

TEST_F(TelemetryClientTest, SuppressedSamplesStillMakeABatchAndResetForgetsEveryCar) {
  Batch({At(milliseconds(0))});
  client_.BuildBatch(std::vector<model::Telemetry>{At(milliseconds(10))}, &batch_);
  EXPECT_EQ(batch_.samples_size(), 0) << "an empty batch, which Send still sends";
  client_.ResetState();
  EXPECT_EQ(Batch({At(milliseconds(20))}), (V{"7M", "7S"}));
  client_.SetRateThresholds({});
  EXPECT_EQ(Batch({At(milliseconds(30))}), (V{"7M"})) << "new controllers, detail state kept";
}

TEST_F(TelemetryClientTest, PitLaneCarAt60HzGivesOneMotionFramePerSecond) {
  std::vector<model::Telemetry> samples;
  for (int i = 0; i < 120; ++i) {
    auto s = At(std::chrono::nanoseconds(i * 1'000'000'000LL / 60));
    s.InPitLane = true;
    samples.push_back(s);
  }
  int motion = 0;
  for (const auto& f : Batch(samples))
    motion += f == "7M" ? 1 : 0;
  EXPECT_EQ(motion, 2);
}

}  // namespace
}  // namespace stintra::ingest
