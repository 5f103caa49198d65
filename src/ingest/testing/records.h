/*
 * Builds small model records for the sender tests: a race session with two drivers, a telemetry
 * sample and a lap frame, each stamped with the current system time. It also provides polling
 * helpers that wait in real time for a condition or a captured log line. WaitForLine is built on
 * WaitUntil, and no state is shared between calls.
 */
#pragma once

// Test fixture: model records for the sender tests, and bounded polling of log lines.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "model/model.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::ingest::testing {

// `players` only sets NumPlayers. The driver list always holds drivers 1 and 2, so Session("x", 5)
// reports 5 players but carries two drivers.
inline model::Session Session(const std::string& server, int players = 2) {
  model::Session s;
  s.Time = base::SystemClock().Now();
  s.ServerName = server;
  s.Type = model::SessionType::kRace;
  s.TrackName = "Spa";
  s.MaxLaps = 20;
  s.NumPlayers = players;
  for (int id : {1, 2}) {
    model::Driver d;
    d.ID = id;
    d.Name = "Driver " + std::to_string(id);
    s.Drivers.push_back(d);
  }
  return s;
}

inline model::Telemetry Sample(std::uint64_t driver) {
  model::Telemetry t;
  t.Time = base::SystemClock().Now();
  t.DriverID = driver;
  t.VehicleName = "GT3";
  t.LocalVelocity = {0, 0, 40};
  t.FuelCapacity = 100;
  return t;
}

inline std::shared_ptr<const ::stintra::ingest::v1::LapFrame> Lap(std::uint64_t driver, int lap) {
  auto f = std::make_shared<::stintra::ingest::v1::LapFrame>();
  f->set_driver_id(driver);
  f->set_lap_number(lap);
  // The lap time is 90000 ms plus the lap number, so lap 3 gives 90003 and every lap of a driver
  // has a distinct time.
  f->set_lap_time_ms(90000 + static_cast<std::uint32_t>(lap));
  f->set_track_name("Spa");
  return f;
}

// Polls `done` until it holds (real time, bounded).
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The deadline uses the steady clock, so changes to the wall clock cannot stretch or cut the
  // wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is checked before any sleep, so a condition already true returns at once. It is
  // checked again after each 10 ms sleep, and false is returned only once the deadline has passed
  // with the predicate still false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(10'000);
  }
  return true;
}

// Polls captured log lines for one containing `needle` (real time, bounded).
inline bool WaitForLine(const base::log::Capture& capture, std::string_view needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Captures `capture` by reference, so every poll sees lines logged since the previous poll.
  return WaitUntil([&] { return !capture.Matching(needle).empty(); }, limit);
}

}  // namespace stintra::ingest::testing
