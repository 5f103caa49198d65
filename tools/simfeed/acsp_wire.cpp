/*
 * Builds and parses the plug-in protocol's datagrams as byte vectors whose first byte is the
 * message id. Encoders chain Writer calls that append fixed-size fields in little-endian order and
 * length-prefixed strings. Wide strings carry 4-byte code points and narrow ones carry raw bytes,
 * both capped at 255 so the count fits one byte. DecodeRequest uses Reader on the bytes after the
 * id: it returns three request kinds with their payload, names a further set as ignored, and fails
 * on anything else.
 */
#include "simfeed/acsp_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "simfeed/text.h"

namespace stintra::simfeed::acsp {
namespace {

class Writer {
 public:
  explicit Writer(MessageId id) { bytes_.push_back(id); }

  Writer& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  template <typename T>
  Writer& Le(T v) {
    // Copying out the bytes and reversing them on big-endian hosts makes the output little-endian
    // on any host; a float 1.0f always appends 00 00 80 3F.
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
      std::reverse(std::begin(raw), std::end(raw));
    }
    bytes_.insert(bytes_.end(), std::begin(raw), std::end(raw));
    return *this;
  }
  Writer& Vec(const std::array<float, 3>& v) { return Le(v[0]).Le(v[1]).Le(v[2]); }
  // At most 255 code points.
  Writer& Wide(std::string_view utf8) {
    // Truncation counts code points after UTF-8 decoding, and each one takes four bytes, so "gg"
    // encodes as 1 + 2 × 4 = 9 bytes.
    std::u32string units = DecodeUtf8(utf8);
    if (units.size() > 255) units.resize(255);
    U8(static_cast<std::uint8_t>(units.size()));
    for (char32_t u : units) {
      Le(static_cast<std::uint32_t>(u));
    }
    return *this;
  }
  // At most 255 bytes.
  Writer& Narrow(std::string_view text) {
    // The cap is counted in bytes, so a 300-byte name keeps its first 255.
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    U8(static_cast<std::uint8_t>(n));
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  // Moves the buffer out, so a Writer is finished once Done is called.
  Bytes Done() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  bool Le(T& out) {
    // Fails without touching `out` when fewer than sizeof(T) bytes remain, which DecodeRequest
    // reports as truncated.
    if (pos_ + sizeof(T) > bytes_.size()) return false;
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, bytes_.data() + pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
      std::reverse(std::begin(raw), std::end(raw));
    }
    std::memcpy(&out, raw, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 1;  // after the id
};

}  // namespace

Bytes EncodeSession(MessageId id, const SessionInfo& s) {
  return Writer(id)
      .U8(s.protocol_version)
      .U8(s.session_index)
      .U8(s.current_session_index)
      .U8(s.session_count)
      .Wide(s.server_name)
      .Narrow(s.track)
      .Narrow(s.track_config)
      .Narrow(s.name)
      .U8(s.type)
      .Le(s.duration_minutes)
      .Le(s.laps)
      .Le(s.wait_time_s)
      .U8(s.ambient_temp)
      .U8(s.road_temp)
      .Narrow(s.weather_graphics)
      .Le(s.elapsed_ms)
      .Done();
}

Bytes EncodeConnection(bool closed, const Connection& c) {
  return Writer(closed ? kConnectionClosed : kNewConnection)
      .Wide(c.driver_name)
      .Wide(c.driver_guid)
      .U8(c.car_id)
      .Narrow(c.car_model)
      .Narrow(c.car_skin)
      .Done();
}

Bytes EncodeCarUpdate(const CarUpdate& u) {
  return Writer(kCarUpdate)
      .U8(u.car_id)
      .Vec(u.pos)
      .Vec(u.velocity)
      .U8(u.gear)
      .Le(u.engine_rpm)
      .Le(u.normalized_spline_pos)
      .Done();
}

Bytes EncodeCarInfo(const CarInfo& c) {
  return Writer(kCarInfo)
      .U8(c.car_id)
      .U8(c.connected ? 1 : 0)
      .Wide(c.car_model)
      .Wide(c.car_skin)
      .Wide(c.driver_name)
      .Wide(c.driver_team)
      .Wide(c.driver_guid)
      .Done();
}

Bytes EncodeEndSession(std::string_view report_file) {
  return Writer(kEndSession).Wide(report_file).Done();
}

Bytes EncodeVersion(std::uint8_t protocol_version) {
  return Writer(kVersion).U8(protocol_version).Done();
}

Bytes EncodeChat(std::uint8_t car_id, std::string_view message) {
  return Writer(kChat).U8(car_id).Wide(message).Done();
}

Bytes EncodeClientLoaded(std::uint8_t car_id) {
  return Writer(kClientLoaded).U8(car_id).Done();
}

Bytes EncodeError(std::string_view message) {
  return Writer(kError).Wide(message).Done();
}

Bytes EncodeLapCompleted(const LapCompleted& l) {
  Writer w(kLapCompleted);
  w.U8(l.car_id).Le(l.lap_time_ms).U8(l.cuts);
  // Caps the leaderboard at 255 entries so the count byte matches the entries that follow.
  const std::size_t n = std::min<std::size_t>(l.leaderboard.size(), 255);
  w.U8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const LeaderboardEntry& e = l.leaderboard[i];
    w.U8(e.car_id).Le(e.best_lap_ms).Le(e.total_laps).U8(e.finished ? 1 : 0);
  }
  return w.Le(l.grip_level).Done();
}

Bytes EncodeClientEvent(const ClientEvent& e) {
  Writer w(kClientEvent);
  w.U8(e.type).U8(e.car_id);
  // The other car's id is written only for car-to-car collisions, so for other event types the
  // fields after it sit one byte earlier.
  if (e.type == kCollisionWithCar) w.U8(e.other_car_id);
  return w.Le(e.impact_speed).Vec(e.world_pos).Vec(e.rel_pos).Done();
}

base::Result<Request> DecodeRequest(std::span<const std::uint8_t> datagram) {
  // An empty datagram has no id byte to switch on.
  if (datagram.empty()) return base::Fail("acsp request: empty datagram");
  Reader r(datagram);
  auto truncated = [&] {
    return base::Fail(base::Errorf("acsp request {}: truncated", datagram[0]));
  };
  switch (datagram[0]) {
    case kRealtimePosInterval: {
      RealtimeIntervalRequest req;
      if (!r.Le(req.interval_ms)) return truncated();
      return req;
    }
    case kGetCarInfo: {
      CarInfoRequest req;
      if (!r.Le(req.car_id)) return truncated();
      return req;
    }
    case kGetSessionInfo: {
      SessionInfoRequest req;
      if (!r.Le(req.session_index)) return truncated();
      return req;
    }
    case kSendChat:
    case kBroadcastChat:
    case kSetSessionInfo:
    case kKickUser:
    case kNextSession:
    case kRestartSession:
    case kAdminCommand:
      // These requests decode successfully but carry only their id, and the publisher sends
      // nothing back for them.
      return IgnoredRequest{datagram[0]};
    default:
      // Unknown ids fail, with the id included in the message.
      return base::Fail(base::Errorf("acsp request: unknown id {}", datagram[0]));
  }
}

}  // namespace stintra::simfeed::acsp
