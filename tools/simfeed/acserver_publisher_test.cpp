/*
 * Runs the UDP server publisher against a real loopback socket acting as the plug-in. Each test
 * sends raw request bytes, lets the server take a zero-length step to handle them, then reads
 * replies by message id and compares them with the encoders' output. No plug-in endpoint is
 * configured, so the server replies to whichever socket sent the request.
 */
#include "simfeed/acserver_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/clock.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;

// A plug-in on loopback talking to the emulated server.
struct Fixture {
  Fixture() {
    FeedOptions options;
    options.race.cars = 3;
    options.race.seed = 5;
    options.clock = &clock;
    auto created = AcServerPublisher::Create(options);
    EXPECT_TRUE(created) << created.error().Message();
    server = std::move(*created);
    // Port 0 lets the system pick a free port, so fixtures never collide on a fixed one.
    auto bound = UdpSocket::Bind({0x7F000001, 0});
    EXPECT_TRUE(bound) << bound.error().Message();
    plugin.emplace(std::move(*bound));
  }

  void Request(acsp::Bytes bytes) {
    ASSERT_TRUE(plugin->SendTo(server->Local(), bytes));
    // A zero step lets the server poll and answer without moving the manual clock.
    server->Step(0ms);
  }
  // The next datagram with id `id`, skipping others; empty when none arrives in time.
  acsp::Bytes Next(std::uint8_t id) {
    for (;;) {
      auto d = plugin->Receive(2s);
      if (!d || !*d) return {};
      if (!(*d)->bytes.empty() && (*d)->bytes[0] == id) return (*d)->bytes;
    }
  }

  base::ManualClock clock;
  std::unique_ptr<AcServerPublisher> server;
  std::optional<UdpSocket> plugin;
};

TEST(AcServerPublisherTest, AnswersASessionInfoRequestOnLoopback) {
  Fixture f;
  // The two all-ones bytes read as a negative session index, which the server answers with the
  // race session.
  f.Request({204, 0xFF, 0xFF});
  const acsp::Bytes reply = f.Next(acsp::kSessionInfo);
  EXPECT_EQ(reply, acsp::EncodeSession(acsp::kSessionInfo, f.server->Session(2)));
  const acsp::SessionInfo race = f.server->Session(2);
  EXPECT_EQ(race.type, 3);
  EXPECT_LT(race.elapsed_ms, 0);  // still waiting for the start

  // An index of 0 selects practice.
  f.Request({204, 0, 0});
  EXPECT_EQ(f.Next(acsp::kSessionInfo),
            acsp::EncodeSession(acsp::kSessionInfo, f.server->Session(0)));
}

TEST(AcServerPublisherTest, AnnouncesTheSessionAndItsDrivers) {
  Fixture f;
  f.Request({204, 0xFF, 0xFF});
  // The first request gives the server somewhere to send, so its next event flush announces,
  // version first.
  EXPECT_EQ(f.Next(acsp::kVersion), (acsp::Bytes{acsp::kVersion, 4}));
  EXPECT_FALSE(f.Next(acsp::kNewSession).empty());
  const Entrant& first = f.server->Model().Entrants()[0];
  EXPECT_EQ(f.Next(acsp::kNewConnection),
            acsp::EncodeConnection(false, {first.name, first.guid, 0, first.model, first.skin}));
}

TEST(AcServerPublisherTest, AnswersCarInfoAndRejectsUnknownSlots) {
  Fixture f;
  f.Request({201, 1});
  const Entrant& e = f.server->Model().Entrants()[1];
  EXPECT_EQ(f.Next(acsp::kCarInfo),
            acsp::EncodeCarInfo({1, true, e.model, e.skin, e.name, e.team, e.guid}));
  f.Request({201, 40});
  // Slot 40 is past the three cars but under the 64 slots, so it comes back as an empty,
  // disconnected entry.
  EXPECT_EQ(f.Next(acsp::kCarInfo), acsp::EncodeCarInfo({40, false, "", "", "", "", ""}));
  f.Request({201, 200});
  EXPECT_FALSE(f.Next(acsp::kError).empty());
}

TEST(AcServerPublisherTest, SendsCarUpdatesAtTheRequestedInterval) {
  Fixture f;
  f.Request({200, 50, 0});  // every 50 ms
  std::vector<std::uint8_t> cars;
  for (int i = 0; i < 3; ++i) {
    const acsp::Bytes update = f.Next(acsp::kCarUpdate);
    // The 33 bytes are the id, the car, two 12-byte vectors, the gear, a 2-byte rpm and a 4-byte
    // spline position.
    ASSERT_EQ(update.size(), 33U);
    cars.push_back(update[1]);
  }
  EXPECT_EQ(cars, (std::vector<std::uint8_t>{0, 1, 2}));
  // The last update in the round is for the third car.
  EXPECT_EQ(f.server->LastStamp("car_update")->car, 2);
  f.server->Step(30ms);  // not yet due
  f.server->Step(20ms);
  // 30 ms plus 20 ms completes the 50 ms interval, so a second round of three brings the stamped
  // updates to six.
  EXPECT_EQ(f.server->LastStamp("car_update")->sequence, 6U);
}

TEST(AcServerPublisherTest, ReportsCompletedLapsWithTheLeaderboard) {
  Fixture f;
  f.Request({204, 0xFF, 0xFF});
  // Steps one second at a time, up to 200 s, until some car completes a lap.
  for (int i = 0; i < 200 && !f.server->LastStamp("lap_completed"); ++i) {
    f.server->Step(1s);
  }
  const acsp::Bytes lap = f.Next(acsp::kLapCompleted);
  ASSERT_FALSE(lap.empty());
  // Byte 7 follows the id, the car, the 4-byte lap time and the cuts.
  ASSERT_EQ(lap[7], 3);                   // every car on the leaderboard
  EXPECT_EQ(lap.size(), 8U + 3 * 8 + 4);  // 8 bytes an entry, then the grip level
}

}  // namespace
}  // namespace stintra::simfeed
