/*
 * Emulates the plug-in side of an Assetto Corsa dedicated server over UDP, turning the race model
 * into protocol datagrams. The base Publisher drives it through Poll, which drains incoming
 * requests into Handle, and Write, which runs the periodic streams: car updates once a plug-in
 * sets an interval, and an event flush every 10 ms. Every outgoing datagram goes through Send,
 * which needs a destination (the configured plug-in or the last requester) and stamps the stream
 * when the send succeeds. The first event flush that has a destination announces the session and
 * drivers once; after that, model events past the stored cursor become session, lap, contact and
 * chat datagrams.
 */
#include "simfeed/acserver_publisher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include "base/log.h"
#include "simfeed/rng.h"

namespace stintra::simfeed {
namespace {

using namespace std::chrono_literals;

constexpr int kSessionCount = 3;  // practice, qualifying, race
constexpr int kRaceSession = 2;
constexpr int kCarSlots = 64;
constexpr std::uint32_t kNoLap = 999999999;  // the server's "no best lap yet"

// Rounds to whole milliseconds, so 83.4567 s gives 83457; zero, negative and NaN inputs all give
// 0.
std::uint32_t Millis(double seconds) {
  return seconds > 0 ? static_cast<std::uint32_t>(std::llround(seconds * 1000)) : 0;
}

// Rounds, then clamps into a byte: 21.6 gives 22, 300 gives 255 and -5 gives 0.
std::uint8_t ClampU8(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

base::Result<std::unique_ptr<AcServerPublisher>> AcServerPublisher::Create(
    const FeedOptions& options, AcServerOptions server) {
  // Both the endpoint parse and the bind can fail; either error comes back wrapped under
  // "acserver", and no publisher is built.
  auto local = ParseEndpoint(server.bind_address, server.port);
  if (!local) return base::Fail(base::Error::Wrap("acserver", local.error()));
  auto socket = UdpSocket::Bind(*local);
  if (!socket) return base::Fail(base::Error::Wrap("acserver", socket.error()));
  return std::unique_ptr<AcServerPublisher>(
      new AcServerPublisher(options, std::move(server), std::move(*socket)));
}

// The stream list is positional, and its order must match the Stream enum, because Write switches
// on these indices and Send stamps by them. Only events has a period from the start; car_update
// gets one when Handle sees a realtime-interval request.
AcServerPublisher::AcServerPublisher(const FeedOptions& options, AcServerOptions server,
                                     UdpSocket socket)
    : Publisher(options, {{"car_update", base::Duration::zero()},
                          {"events", 10ms},
                          {"session_info", base::Duration::zero()},
                          {"new_session", base::Duration::zero()},
                          {"car_info", base::Duration::zero()},
                          {"connection", base::Duration::zero()},
                          {"lap_completed", base::Duration::zero()},
                          {"end_session", base::Duration::zero()},
                          {"version", base::Duration::zero()},
                          {"client_loaded", base::Duration::zero()},
                          {"chat", base::Duration::zero()},
                          {"client_event", base::Duration::zero()},
                          {"error", base::Duration::zero()}}),
      server_(std::move(server)),
      socket_(std::move(socket)),
      destination_(server_.plugin) {}

base::Duration AcServerPublisher::PollPeriod() const {
  return 5ms;
}

acsp::SessionInfo AcServerPublisher::Session(int index) const {
  const SessionSample s = Model().Session();
  acsp::SessionInfo info;
  info.protocol_version = server_.protocol_version;
  info.session_index = static_cast<std::uint8_t>(index);
  info.current_session_index = kRaceSession;
  info.session_count = kSessionCount;
  info.server_name = server_.server_name;
  info.track = "simfeed_ring";
  info.track_config = "gp";
  info.ambient_temp = ClampU8(s.ambient_c);
  info.road_temp = ClampU8(s.track_c);
  // Weather uses the heavy-rain preset once rain exceeds 0.2 and the clear preset otherwise, with
  // nothing in between.
  info.weather_graphics = s.rain > 0.2 ? "7_heavy_rain" : "3_clear";
  if (index == kRaceSession) {
    info.name = "Race";
    info.type = 3;
    info.laps = static_cast<std::uint16_t>(s.laps);
    info.wait_time_s = static_cast<std::uint16_t>(std::lround(s.green_time));
    // Elapsed time counts from the green flag, so it is negative before the start: at 10 s with
    // green at 60 s it is -50000.
    info.elapsed_ms = static_cast<std::int32_t>(std::lround((s.time - s.green_time) * 1000));
  } else {
    info.name = index == 0 ? "Practice" : "Qualify";
    // Practice and qualifying are fixed descriptions: type 1 or 2 taken from the index, ten
    // minutes long, with a 60 s wait.
    info.type = static_cast<std::uint8_t>(index + 1);
    info.duration_minutes = 10;
    info.wait_time_s = 60;
  }
  return info;
}

void AcServerPublisher::Poll() {
  // Drains every pending datagram on each poll. An empty optional means nothing is waiting, and a
  // receive error is logged and ends this poll.
  for (;;) {
    auto received = socket_.Receive();
    if (!received) {
      base::log::Printf("simfeed: acserver: {}", received.error());
      return;
    }
    if (!*received) return;
    Handle(**received);
  }
}

void AcServerPublisher::Handle(const Datagram& d) {
  // Without a configured plug-in, the reply target follows the sender of each request, so a new
  // sender takes over all later datagrams, announcements included.
  if (!server_.plugin) destination_ = d.from;
  auto request = acsp::DecodeRequest(d.bytes);
  if (!request) {
    // A request that fails to decode still gets an error datagram back, carrying the decode
    // message.
    Send(kErrorStream, acsp::EncodeError(request.error().Message()));
    return;
  }
  // Ignored request kinds match none of these branches and get no reply.
  if (const auto* interval = std::get_if<acsp::RealtimeIntervalRequest>(&*request)) {
    // Setting this period is what starts car updates; an interval of 50 ms makes Write send a
    // round covering every car every 50 ms of feed time.
    SetPeriod(kCarUpdates, std::chrono::milliseconds(interval->interval_ms));
  } else if (const auto* car = std::get_if<acsp::CarInfoRequest>(&*request)) {
    SendCarInfo(car->car_id);
  } else if (const auto* session = std::get_if<acsp::SessionInfoRequest>(&*request)) {
    // A negative index asks for the current session, which here is the race; an index of 5 is past
    // the three sessions and gets an error instead.
    const int index = session->session_index < 0 ? kRaceSession : session->session_index;
    if (index >= kSessionCount) {
      Send(kErrorStream, acsp::EncodeError(fmt::format("session index {} out of range", index)));
    } else {
      Send(kSessionInfoStream, acsp::EncodeSession(acsp::kSessionInfo, Session(index)));
    }
  }
}

void AcServerPublisher::Send(Stream stream, const acsp::Bytes& bytes, int car) {
  // Stamp runs only after a successful send, so a failed send leaves the stream's last stamp
  // unchanged.
  if (!destination_) return;  // no plug-in to talk to yet
  if (auto sent = socket_.SendTo(*destination_, bytes); !sent) {
    base::log::Printf("simfeed: acserver: {}", sent.error());
    return;
  }
  Stamp(stream, car);
}

void AcServerPublisher::Write(std::size_t index) {
  switch (index) {
    case kCarUpdates:
      SendCarUpdates();
      break;
    case kEvents:
      FlushEvents();
      break;
    case kSessionInfoStream:
      Send(kSessionInfoStream, acsp::EncodeSession(acsp::kSessionInfo, Session(kRaceSession)));
      break;
    default:
      break;  // datagrams sent as things happen
  }
}

// Sends the version, then the new session, then a connection and client-loaded pair for each
// entrant, in that order. announced_ is set first and nothing here clears it, so this happens once
// even if some sends fail.
void AcServerPublisher::Announce() {
  if (announced_ || !destination_) return;
  announced_ = true;
  Send(kVersionStream, acsp::EncodeVersion(server_.protocol_version));
  Send(kNewSessionStream, acsp::EncodeSession(acsp::kNewSession, Session(kRaceSession)));
  for (const Entrant& e : Model().Entrants()) {
    const auto id = static_cast<std::uint8_t>(e.id);
    Send(kConnectionStream, acsp::EncodeConnection(false, {e.name, e.guid, id, e.model, e.skin}),
         e.id);
    Send(kClientLoadedStream, acsp::EncodeClientLoaded(id), e.id);
  }
}

void AcServerPublisher::SendCarUpdates() {
  for (int i = 0; i < Model().Cars(); ++i) {
    // Every car is sampled at the same feed time, so one round describes a single instant.
    const CarSample s = Model().Sample(i, FeedTime());
    acsp::CarUpdate u;
    u.car_id = static_cast<std::uint8_t>(i);
    u.pos = {static_cast<float>(s.pos.x), static_cast<float>(s.pos.y), static_cast<float>(s.pos.z)};
    u.velocity = {static_cast<float>(s.velocity.x), static_cast<float>(s.velocity.y),
                  static_cast<float>(s.velocity.z)};
    // Shifted by one, so reverse (-1) becomes 0 and neutral becomes 1.
    u.gear = static_cast<std::uint8_t>(s.gear + 1);
    u.engine_rpm = static_cast<std::uint16_t>(std::lround(s.rpm));
    u.normalized_spline_pos = static_cast<float>(s.lap_fraction);
    Send(kCarUpdates, acsp::EncodeCarUpdate(u), i);
  }
}

void AcServerPublisher::SendCarInfo(int car_id) {
  acsp::CarInfo info;
  info.car_id = static_cast<std::uint8_t>(car_id);
  // There are three cases. An existing car gets its entrant's details; an id past the field but
  // below 64 slots (or below the car count if that is larger) gets an empty, disconnected entry;
  // anything higher gets an error. With 3 cars, id 1 is an entrant, 40 is an empty slot and 200 is
  // an error.
  if (car_id < Model().Cars()) {
    const Entrant& e = Model().Entrants()[static_cast<std::size_t>(car_id)];
    info = {info.car_id, true, e.model, e.skin, e.name, e.team, e.guid};
  } else if (car_id >= std::max(kCarSlots, Model().Cars())) {
    Send(kErrorStream, acsp::EncodeError(fmt::format("car id {} out of range", car_id)));
    return;
  }
  Send(kCarInfoStream, acsp::EncodeCarInfo(info), car_id);
}

acsp::LapCompleted AcServerPublisher::LapMessage(const RaceEvent& e) const {
  acsp::LapCompleted lap;
  lap.car_id = static_cast<std::uint8_t>(e.car);
  lap.lap_time_ms = Millis(e.lap_time);
  lap.cuts = static_cast<std::uint8_t>(e.cuts);
  // The timing is copied and sorted by place so the leaderboard lists the leader first, whatever
  // order Timing returns.
  std::vector<CarTiming> timing = Model().Timing();
  std::sort(timing.begin(), timing.end(),
            [](const CarTiming& a, const CarTiming& b) { return a.place < b.place; });
  for (const CarTiming& t : timing) {
    lap.leaderboard.push_back(
        {static_cast<std::uint8_t>(t.car), t.best_lap > 0 ? Millis(t.best_lap) : kNoLap,
         static_cast<std::uint16_t>(t.laps), t.finish == FinishState::kFinished});
  }
  // Worked grip: with 10 of 20 laps led on a dry track it is 0.96 + 0.02 = 0.98, while full
  // wetness takes 0.1 off. The clamp keeps the result within 0.8 to 1.0, and max(1, laps) keeps a
  // zero-lap race from dividing by zero.
  const SessionSample s = Model().Session();
  // The track rubbers in over the race; rain washes it off.
  lap.grip_level = static_cast<float>(
      std::clamp(0.96 + 0.04 * s.leader_laps / std::max(1, s.laps) - 0.1 * s.wetness, 0.8, 1.0));
  return lap;
}

void AcServerPublisher::FlushEvents() {
  Announce();
  // The cursor advances past every event even before any announcement, so events from before a
  // plug-in appeared are dropped rather than replayed later.
  for (const RaceEvent& e : Model().EventsSince(event_cursor_)) {
    event_cursor_ = e.sequence;
    if (!announced_) continue;  // nobody to tell yet
    switch (e.kind) {
      case EventKind::kSessionStarted:
        // Only later sessions send a datagram here; Announce has already sent a new-session
        // datagram.
        if (e.session > 0) {
          Send(kNewSessionStream, acsp::EncodeSession(acsp::kNewSession, Session(kRaceSession)));
        }
        break;
      case EventKind::kSessionOver:
        Send(kEndSessionStream,
             acsp::EncodeEndSession(fmt::format("results/2024_3_1_18_{}_RACE.json", e.session)));
        break;
      case EventKind::kLapCompleted:
        Send(kLapCompletedStream, acsp::EncodeLapCompleted(LapMessage(e)), e.car);
        break;
      case EventKind::kContact: {
        // The contact's world position comes from sampling the car at the current feed time, not
        // from the event itself.
        const CarSample s = Model().Sample(e.car, FeedTime());
        acsp::ClientEvent ev;
        ev.car_id = static_cast<std::uint8_t>(e.car);
        ev.impact_speed = static_cast<float>(e.impact_speed);
        ev.world_pos = {static_cast<float>(s.pos.x), static_cast<float>(s.pos.y),
                        static_cast<float>(s.pos.z)};
        ev.rel_pos = {0.8F, 0.2F, 1.5F};
        Send(kClientEventStream, acsp::EncodeClientEvent(ev), e.car);
        break;
      }
      case EventKind::kFinished:
        // Whether a finisher says "gg" is decided from the seed and the car id, not from the feed
        // time.
        if (HashUnit(Model().Options().seed, static_cast<std::uint64_t>(e.car), 4242) < 0.5) {
          Send(kChatStream, acsp::EncodeChat(static_cast<std::uint8_t>(e.car), "gg"), e.car);
        }
        break;
      // Pit entries and exits produce no datagram.
      case EventKind::kPitEntered:
      case EventKind::kPitExited:
        break;
    }
  }
}

}  // namespace stintra::simfeed
