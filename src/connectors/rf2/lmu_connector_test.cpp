// Le Mans Ultimate's own mapping read through the rF2 connector.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connectors/rf2/feed.h"
#include "connectors/rf2/lmu_data.h"
#include "connectors/rf2/rf2_connector.h"
#include "connectors/testing/loop_harness.h"
#include "simfeed/rf2_publisher.h"
#include "simfeed/shm_view_for_test.h"
#include "simfeed/shm_writer.h"

namespace stintra::connectors::rf2 {
namespace {

using namespace std::chrono_literals;
using connectors::testing::CountTornBatches;
using connectors::testing::Receive;
using connectors::testing::Tick;

// LMU_Data as the interface documents it for a Windows x64 game: written here from these
// numbers alone, so that a mistake of the reader's layout is not repeated by its test.
namespace doc {
constexpr std::size_t kSize = 324824;
constexpr std::size_t kEvents = 0;  // 16 × u32
constexpr std::size_t kScoringInfo = 1632;
constexpr std::size_t kVehScoring = 2192;  // 104 × 584
constexpr std::size_t kActiveVehicles = 128464;
constexpr std::size_t kTelemInfo = 128468;  // 104 × 1888
constexpr std::size_t kTelemSize = 1888;
constexpr std::size_t kVehScoringSize = 584;
constexpr std::size_t kUpdateScoring = 10;
constexpr std::size_t kUpdateTelemetry = 11;
}  // namespace doc

// One car as the fixture writes it; `slot` places it in the telemetry array.
struct Car {
  std::int32_t id;
  std::string driver;
  std::string vehicle;
  double x, y, z;
  std::int32_t gear;
  double rpm, throttle, fuel, battery, motorTorque, motorRPM, motorTemp, waterTemp;
  std::uint8_t motorState;
  double tyreKelvin;
  bool inPits;
  std::int16_t laps;
};

class Image {
 public:
  Image() : bytes_(doc::kSize) {}

  template <typename T>
  void Put(std::size_t at, T v) {
    std::memcpy(bytes_.data() + at, &v, sizeof v);
  }
  void Text(std::size_t at, const std::string& s) {
    std::memcpy(bytes_.data() + at, s.data(), s.size());
  }

  // Scoring lists the cars in `cars` order; telemetry in `telemetryOrder`.
  void Write(const std::vector<Car>& cars, const std::vector<std::size_t>& telemetryOrder) {
    Put(doc::kEvents + 4 * doc::kUpdateScoring, std::uint32_t{7});
    Put(doc::kEvents + 4 * doc::kUpdateTelemetry, std::uint32_t{31});
    Text(doc::kScoringInfo + 0, "Circuit de la Sarthe");
    Put(doc::kScoringInfo + 64, std::int32_t{10});  // mSession: race
    Put(doc::kScoringInfo + 68, 812.5);             // mCurrentET
    Put(doc::kScoringInfo + 104, static_cast<std::int32_t>(cars.size()));
    Put(doc::kScoringInfo + 108, std::uint8_t{5});  // mGamePhase: green
    Text(doc::kScoringInfo + 116, "Ann Driver");    // mPlayerName
    Put(doc::kScoringInfo + 284, std::uint8_t{0});  // mGameMode: offline
    for (std::size_t i = 0; i < cars.size(); ++i) {
      const Car& c = cars[i];
      const std::size_t v = doc::kVehScoring + i * doc::kVehScoringSize;
      Put(v + 0, c.id);
      Text(v + 4, c.driver);
      Text(v + 36, c.vehicle);
      Put(v + 100, c.laps);
      Put(v + 198, static_cast<std::uint8_t>(c.inPits));
      Put(v + 199, static_cast<std::uint8_t>(i + 1));  // mPlace
    }
    Put(doc::kActiveVehicles, static_cast<std::uint8_t>(telemetryOrder.size()));
    for (std::size_t slot = 0; slot < telemetryOrder.size(); ++slot) {
      const Car& c = cars[telemetryOrder[slot]];
      const std::size_t t = doc::kTelemInfo + slot * doc::kTelemSize;
      Put(t + 0, c.id);
      Put(t + 12, 812.5);  // mElapsedTime
      Text(t + 32, c.vehicle);
      Put(t + 160, c.x);
      Put(t + 168, c.y);
      Put(t + 176, c.z);
      Put(t + 352, c.gear);
      Put(t + 356, c.rpm);
      Put(t + 420, c.throttle);  // mFilteredThrottle
      Put(t + 524, c.fuel);
      Put(t + 600, 0x80000001U);  // mCurrentSector: second sector, in the pit lane flag
      Put(t + 696, -0.25);        // mDeltaBest
      Put(t + 704, c.battery);
      Put(t + 712, c.motorTorque);
      Put(t + 720, c.motorRPM);
      Put(t + 728, c.motorTemp);
      Put(t + 736, c.waterTemp);
      Put(t + 744, c.motorState);
      for (std::size_t w = 0; w < 4; ++w) {
        Put(t + 848 + 260 * w + 128, c.tyreKelvin);  // mTemperature[0]
      }
    }
  }

  std::span<const std::byte> View() const { return bytes_; }
  std::vector<std::byte>& Bytes() { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

const std::vector<Car>& Cars() {
  static const std::vector<Car> cars = {
      {11, "Ann Driver", "Hypercar #11", 1, 2, 3, 4, 8100, 0.9, 61.5, 0.55, 180, 12000, 61, 44, 2,
       363.15, false, 7},
      {22, "Bo Racer", "LMGT3 #22", -5, 0.5, 40, 3, 6900, 0.4, 40.25, 0, 0, 0, 0, 0, 0, 353.15,
       true, 6},
      {33, "Cy Quick", "LMP2 #33", 100, 1, -7, 5, 7800, 1, 70, 0.2, -50, 9000, 70, 50, 3, 373.15,
       false, 7},
  };
  return cars;
}

// Telemetry in an order of the game's own: third, first, second scored car.
const std::vector<std::size_t> kTelemetryOrder = {2, 0, 1};

TEST(LMUDataTest, TheRecordsAreReadAtTheGamesOffsets) {
  Image image;
  image.Write(Cars(), kTelemetryOrder);
  RF2Telemetry telemetry;
  auto read = ReadLMUTelemetry({.data = image.View(), .lock = {}}, telemetry);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(*read);
  ASSERT_EQ(telemetry.NumVehicles, 3);
  EXPECT_EQ(telemetry.VersionUpdateBegin, 31U);
  for (std::size_t slot = 0; slot < kTelemetryOrder.size(); ++slot) {
    const Car& c = Cars()[kTelemetryOrder[slot]];
    const RF2VehicleTelemetry& v = telemetry.Vehicles[slot];
    SCOPED_TRACE(c.vehicle);
    EXPECT_EQ(v.ID, c.id);
    EXPECT_STREQ(v.VehicleName.data(), c.vehicle.c_str());
    EXPECT_EQ(v.Pos.X, c.x);
    EXPECT_EQ(v.Pos.Z, c.z);
    EXPECT_EQ(v.Gear, c.gear);
    EXPECT_EQ(v.EngineRPM, c.rpm);
    EXPECT_EQ(v.FilteredThrottle, c.throttle);
    EXPECT_EQ(v.Fuel, c.fuel);
    // Behind DeltaBest: each member 8 bytes further on than in the plug-in's record.
    EXPECT_EQ(v.BatteryChargeFraction, c.battery);
    EXPECT_EQ(v.ElectricBoostMotorTorque, c.motorTorque);
    EXPECT_EQ(v.ElectricBoostMotorRPM, c.motorRPM);
    EXPECT_EQ(v.ElectricBoostMotorTemperature, c.motorTemp);
    EXPECT_EQ(v.ElectricBoostWaterTemperature, c.waterTemp);
    EXPECT_EQ(v.ElectricBoostMotorState, c.motorState);
    EXPECT_EQ(v.Wheels[3].Temperature[0], c.tyreKelvin);
  }

  RF2Scoring scoring;
  read = ReadLMUScoring({.data = image.View(), .lock = {}}, scoring);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(scoring.VersionUpdateBegin, 7U);
  EXPECT_STREQ(scoring.ScoringInfo.TrackName.data(), "Circuit de la Sarthe");
  EXPECT_EQ(scoring.ScoringInfo.NumVehicles, 3);
  EXPECT_EQ(scoring.ScoringInfo.CurrentET, 812.5);
  for (std::size_t i = 0; i < Cars().size(); ++i) {
    EXPECT_EQ(scoring.Vehicles[i].ID, Cars()[i].id);
    EXPECT_STREQ(scoring.Vehicles[i].DriverName.data(), Cars()[i].driver.c_str());
    EXPECT_EQ(scoring.Vehicles[i].TotalLaps, Cars()[i].laps);
    EXPECT_EQ(scoring.Vehicles[i].InPits != 0, Cars()[i].inPits);
  }
}

TEST(LMUDataTest, ACopyThatCannotBeOneUpdateIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(Image&, std::vector<std::byte>& lock)> spoil;
  };
  const Case cases[] = {
      {"the game holds its lock",
       [](Image&, std::vector<std::byte>& lock) { lock[4] = std::byte{1}; }},
      {"telemetry count above 104",
       [](Image& im, std::vector<std::byte>&) { im.Put(doc::kActiveVehicles, std::uint8_t{105}); }},
      {"scoring count above 104",
       [](Image& im, std::vector<std::byte>&) {
         im.Put(doc::kScoringInfo + 104, std::int32_t{105});
       }},
      {"negative scoring count",
       [](Image& im, std::vector<std::byte>&) {
         im.Put(doc::kScoringInfo + 104, std::int32_t{-1});
       }},
      {"one ID in two slots",
       [](Image& im, std::vector<std::byte>&) {
         im.Put(doc::kTelemInfo + doc::kTelemSize, Cars()[kTelemetryOrder[0]].id);
         im.Put(doc::kVehScoring + doc::kVehScoringSize, Cars()[0].id);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    image.Write(Cars(), kTelemetryOrder);
    std::vector<std::byte> lock(8);
    c.spoil(image, lock);
    const LMUViews views{.data = image.View(), .lock = lock};
    RF2Telemetry telemetry;
    RF2Scoring scoring;
    auto t = ReadLMUTelemetry(views, telemetry);
    auto s = ReadLMUScoring(views, scoring);
    ASSERT_TRUE(t && s);
    EXPECT_FALSE(*t && *s) << "telemetry " << *t << ", scoring " << *s;
  }
  Image image;
  image.Write(Cars(), kTelemetryOrder);
  RF2Telemetry telemetry;
  auto shortRead =
      ReadLMUTelemetry({.data = image.View().first(doc::kSize - 1), .lock = {}}, telemetry);
  ASSERT_FALSE(shortRead);
  EXPECT_TRUE(shortRead.error().Is(kErrShortInput));
}

// The fixture in a mapping of the test's own, read by the connector as the game's.
struct Mapped {
  explicit Mapped(const std::string& test, const Image& image)
      : suffix(simfeed::testing::UniqueSuffix(test)) {
    auto data = simfeed::ShmWriter::Create(std::string(kLMUDataName) + suffix, doc::kSize);
    EXPECT_TRUE(data);
    shm.emplace(std::move(*data));
    std::memcpy(shm->Data().data(), image.View().data(), doc::kSize);
  }
  std::shared_ptr<RecordFeed> Feed() const {
    return std::make_shared<LMUFeed>(std::string(kLMUDataName) + suffix,
                                     std::string(kLMULockName) + suffix);
  }
  std::string suffix;
  std::optional<simfeed::ShmWriter> shm;
};

TEST(LMUConnectorTest, TelemetryIsMatchedToScoringByID) {
  Image image;
  image.Write(Cars(), kTelemetryOrder);
  Mapped mapped("lmu-fixture", image);
  base::ManualClock clock;
  RF2Connector connector("4242", clock,
                         {.Mode = kModeClient, .GameClient = true, .Feed = mapped.Feed()});
  EXPECT_EQ(connector.Interface(), "");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sessions = connector.ListenSession(ctx);
  ASSERT_TRUE(sessions) << sessions.error().Message();
  auto telemetry = connector.ListenTelemetry(ctx);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(connector.Interface(), "LMU shared memory");
  Tick(clock, 2, 1s);
  auto session = Receive(**sessions);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ServerName, "rf2:client:Ann Driver");
  EXPECT_EQ(session->Connector, "rf2");
  EXPECT_EQ(session->TrackName, "Circuit de la Sarthe");
  ASSERT_EQ(session->Drivers.size(), 3U);
  EXPECT_EQ(session->Drivers[1].Name, "Bo Racer");
  EXPECT_TRUE(session->Drivers[1].InPits);

  auto batch = Receive(**telemetry);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3U);
  for (std::size_t slot = 0; slot < batch->size(); ++slot) {
    const Car& c = Cars()[kTelemetryOrder[slot]];
    const model::Telemetry& r = (*batch)[slot];
    SCOPED_TRACE(c.vehicle);
    EXPECT_EQ(r.DriverID, static_cast<std::uint64_t>(c.id));
    EXPECT_EQ(r.SourceID, "rf2:4242");
    EXPECT_EQ(r.VehicleName, c.vehicle);
    EXPECT_EQ(r.Position.X, c.x);
    EXPECT_EQ(r.Position.Z, -c.z);
    EXPECT_EQ(r.Gear, c.gear);
    EXPECT_EQ(r.Throttle, c.throttle);
    EXPECT_EQ(r.BatteryChargeFraction, c.battery);
    EXPECT_EQ(r.ElectricMotorTorque, c.motorTorque);
    EXPECT_EQ(r.ElectricMotorRPM, c.motorRPM);
    EXPECT_EQ(r.ElectricMotorTemp, c.motorTemp);
    EXPECT_EQ(r.ElectricWaterTemp, c.waterTemp);
    EXPECT_EQ(r.ElectricMotorState, c.motorState);
    EXPECT_NEAR(r.Wheels[0].Temperature[0], c.tyreKelvin - 273.15, 1e-9);
    EXPECT_EQ(r.CurrentSector, 1);
    // The pit flag comes from the scored car with the same ID, wherever it is listed.
    EXPECT_EQ(r.InPitLane, c.inPits);
  }
  cancel();
}

// The emulator publishing Le Mans Ultimate under a name suffix of this test's own.
struct LmuFeed {
  LmuFeed(std::string_view test, int cars, simfeed::Rf2Options rf2 = {}) {
    simfeed::FeedOptions options;
    options.race.cars = cars;
    options.race.seed = 11;
    options.time_scale = 20;
    options.clock = &clock;
    options.name_suffix = simfeed::testing::UniqueSuffix(test);
    suffix = *options.name_suffix;
    rf2.lmu_data = true;
    rf2.game_mode = simfeed::rf2::GameMode::kSinglePlayer;
    auto created = simfeed::Rf2Publisher::Create(options, std::move(rf2));
    EXPECT_TRUE(created) << created.error().Message();
    publisher = std::move(*created);
  }
  std::shared_ptr<RecordFeed> Feed() const {
    return std::make_shared<LMUFeed>(std::string(kLMUDataName) + suffix,
                                     std::string(kLMULockName) + suffix);
  }
  base::ManualClock clock;
  std::string suffix;
  std::unique_ptr<simfeed::Rf2Publisher> publisher;
};

TEST(LMUConnectorTest, AFullGridOf104CarsStreamsEveryCar) {
  LmuFeed feed("lmu104", 110);  // the game keeps room for 104
  for (int i = 0; i < 1500; ++i) {
    feed.publisher->Step(20ms);
  }
  feed.publisher->WriteFrame();
  base::ManualClock clock;
  RF2Connector connector("77", clock,
                         {.Mode = kModeClient, .GameClient = true, .Feed = feed.Feed()});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto telemetry = connector.ListenTelemetry(ctx);
  ASSERT_TRUE(telemetry) << telemetry.error().Message();
  Tick(clock, 1, 20ms);
  auto batch = Receive(**telemetry);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 104U);
  const simfeed::RaceSnapshot truth = feed.publisher->Truth();
  const auto& entrants = feed.publisher->Model().Entrants();
  std::map<std::uint64_t, std::size_t> carOfID;
  for (std::size_t i = 0; i < 104; ++i) {
    carOfID[entrants[i].id] = i;
  }
  for (const model::Telemetry& r : *batch) {
    ASSERT_TRUE(carOfID.contains(r.DriverID)) << r.DriverID;
    const std::size_t i = carOfID[r.DriverID];
    carOfID.erase(r.DriverID);
    EXPECT_EQ(r.VehicleName, entrants[i].vehicle);
    EXPECT_NEAR(r.Position.X, truth.cars[i].pos.x, 1e-9);
    EXPECT_NEAR(r.Position.Z, -truth.cars[i].pos.z, 1e-9);
    EXPECT_NEAR(r.EngineRPM, truth.cars[i].rpm, 1e-9);
    EXPECT_NEAR(r.BatteryChargeFraction, truth.cars[i].battery, 1e-9);
    EXPECT_EQ(r.InPitLane, truth.timing[i].in_pit_lane);
  }
  EXPECT_TRUE(carOfID.empty());
  cancel();
}

// The emulator writes on a thread of its own and leaves every write half done for a period
// with the game's lock held; the connector must never hand over a sample of two writes.
TEST(LMUConnectorTest, NoTornSampleIsEverEmitted) {
  LmuFeed feed("lmutorn", 32, {.torn_writes = true, .torn_every = 2, .torn_hold = 1});
  for (int i = 0; i < 1500; ++i) {
    feed.publisher->Step(20ms);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      feed.publisher->Step(20ms);
    }
  });
  RF2Connector connector("78", base::SystemClock(),
                         {.Mode = kModeClient,
                          .GameClient = true,
                          .GlobalPollInterval = 1ms,
                          .TelemetryPollInterval = 1ms,
                          .Feed = feed.Feed()});
  const auto [batches, torn] = CountTornBatches(connector, 32);
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << batches;
  EXPECT_GE(batches, 20);
}

TEST(LMUConnectorTest, LeMansUltimatePrefersItsOwnMappingOverThePlugin) {
  // Only the plug-in's buffers: an older build; with LMU_Data too, the game's own.
  base::ManualClock clock;
  simfeed::FeedOptions options;
  options.race.cars = 3;
  options.clock = &clock;
  const std::string suffix = simfeed::testing::UniqueSuffix("prefer");
  options.name_suffix = suffix;
  auto plugin =
      simfeed::Rf2Publisher::Create(options, {.game_mode = simfeed::rf2::GameMode::kSinglePlayer});
  ASSERT_TRUE(plugin);
  (*plugin)->WriteFrame();
  auto preferring = [&] {
    return std::make_shared<PreferLMUFeed>(
        std::make_unique<LMUFeed>(std::string(kLMUDataName) + suffix,
                                  std::string(kLMULockName) + suffix),
        std::make_unique<PluginFeed>(std::make_shared<MappedBufferSource>(suffix, kModeClient)));
  };
  for (const bool withLmu : {false, true}) {
    SCOPED_TRACE(withLmu ? "LMU_Data published" : "plug-in only");
    std::unique_ptr<simfeed::Rf2Publisher> lmu;
    if (withLmu) {
      auto created = simfeed::Rf2Publisher::Create(options, {.lmu_data = true});
      ASSERT_TRUE(created);
      lmu = std::move(*created);
      lmu->WriteFrame();
    }
    base::ManualClock connectorClock;
    RF2Connector connector("", connectorClock,
                           {.Mode = kModeClient, .GameClient = true, .Feed = preferring()});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto telemetry = connector.ListenTelemetry(ctx);
    ASSERT_TRUE(telemetry) << telemetry.error().Message();
    EXPECT_EQ(connector.Interface(), withLmu ? "LMU shared memory" : "rF2 plug-in");
    Tick(connectorClock, 1, 20ms);
    auto batch = Receive(**telemetry);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 3U);
    cancel();
  }
}

}  // namespace
}  // namespace stintra::connectors::rf2
