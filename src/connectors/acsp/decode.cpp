/*
 * Decodes the server's plug-in datagrams into Message records and encodes the three plug-in
 * requests. Decode switches on the first byte. It hands a Reader, placed just past that byte, to a
 * Read function that pulls the fields in wire order. Finish then checks the reader once and either
 * wraps the record or fails as truncated. A failed read only yields zeros, so the Read functions
 * never branch on errors, and the check must come after the whole body is read. The request
 * builders write a 16-bit argument low byte first after the request id.
 */
#include <bit>
#include <cstring>
#include <utility>

#include "connectors/acsp/messages.h"
#include "model/utf8.h"

namespace stintra::connectors::acsp {
namespace {

// Le copies raw bytes straight into native values with memcpy, so the host must share the wire's
// byte order.
static_assert(std::endian::native == std::endian::little, "the protocol is little-endian");

bool IsHighSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// A cursor after the id byte. A read past the end yields zeros and marks the packet truncated,
// so a body is read field by field and checked once at the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool Ok() const { return ok_; }

  template <typename T>
  T Le() {
    // Value-initialized, so a read past the end yields zero rather than indeterminate bytes.
    T value{};
    if (!Take(sizeof(T))) return value;
    // Take has already advanced pos_, so the field starts sizeof(T) bytes back.
    std::memcpy(&value, bytes_.data() + pos_ - sizeof(T), sizeof(T));
    return value;
  }
  std::uint8_t U8() { return Le<std::uint8_t>(); }
  bool Flag() { return U8() != 0; }

  std::string Narrow() {
    // If the length byte itself was missing, n is 0, but ok_ is already false, so the Take below
    // fails too.
    const std::size_t n = U8();
    if (!Take(n)) return {};
    return std::string(reinterpret_cast<const char*>(bytes_.data() + pos_ - n), n);
  }

  // Units are UTF-32 code points, as the server writes them. A unit that is no code point has
  // its low 16 bits taken as a UTF-16 code unit, and UTF-16 surrogate pairs spread over two
  // units are joined; an unpaired surrogate becomes U+FFFD.
  std::string Wide() {
    const std::size_t n = U8();
    // n comes from one byte, so at most 255 units, or 1020 bytes, are taken.
    if (!Take(4 * n)) return {};
    const std::uint8_t* units = bytes_.data() + pos_ - 4 * n;
    const auto unit = [&](std::size_t i) {
      std::uint32_t u;
      std::memcpy(&u, units + 4 * i, 4);
      // Example: 0x01000042 is above U+10FFFF, so only its low 16 bits, 0x0042 ('B'), are kept.
      return u <= 0x10FFFF ? char32_t{u} : char32_t{u & 0xFFFF};
    };
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const char32_t u = unit(i);
      // Pair example: 0xD83C then 0xDFC1 gives 0x10000 + (0x3C << 10) + 0x3C1 = 0x1F3C1. A high
      // surrogate in the last unit has no partner and falls to the next branch.
      if (IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(unit(i + 1))) {
        const char32_t low = unit(++i);
        model::AppendRune(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
      } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
        model::AppendRune(0xFFFD, out);
      } else {
        model::AppendRune(u, out);
      }
    }
    return out;
  }

 private:
  bool Take(std::size_t n) {
    // Subtracting pos_ from the size, rather than adding n to pos_, cannot overflow, since pos_
    // never passes the size. Once ok_ is false every later Take fails, so no read after the first
    // short one succeeds on leftover bytes.
    if (!ok_ || bytes_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  // Starts at 1 to skip the message id, which Decode reads from the span itself.
  std::size_t pos_ = 1;
  bool ok_ = true;
};

NewSession ReadSession(Reader& r) {
  NewSession s;
  s.ProtocolVersion = r.U8();
  s.SessionIndex = r.U8();
  s.CurrentSessionIndex = r.U8();
  s.SessionCount = r.U8();
  s.ServerName = r.Wide();
  s.Track = r.Narrow();
  s.TrackConfig = r.Narrow();
  s.Name = r.Narrow();
  s.SessionType = r.U8();
  s.DurationMinutes = r.Le<std::uint16_t>();
  s.Laps = r.Le<std::uint16_t>();
  s.WaitTimeSeconds = r.Le<std::uint16_t>();
  s.AmbientTemp = r.U8();
  s.RoadTemp = r.U8();
  s.WeatherGraphics = r.Narrow();
  s.ElapsedMS = r.Le<std::int32_t>();
  return s;
}

ConnectionEvent ReadConnection(Reader& r, bool closed) {
  ConnectionEvent c;
  c.DriverName = r.Wide();
  c.DriverGUID = r.Wide();
  c.CarID = r.U8();
  c.CarModel = r.Narrow();
  c.CarSkin = r.Narrow();
  c.Closed = closed;
  return c;
}

CarUpdate ReadCarUpdate(Reader& r) {
  CarUpdate u;
  u.CarID = r.U8();
  u.PosX = r.Le<float>();
  u.PosY = r.Le<float>();
  u.PosZ = r.Le<float>();
  u.VelX = r.Le<float>();
  u.VelY = r.Le<float>();
  u.VelZ = r.Le<float>();
  u.Gear = r.U8();
  u.EngineRPM = r.Le<std::uint16_t>();
  u.NormalizedSplinePos = r.Le<float>();
  return u;
}

CarInfo ReadCarInfo(Reader& r) {
  CarInfo c;
  c.CarID = r.U8();
  c.IsConnected = r.Flag();
  c.CarModel = r.Wide();
  c.CarSkin = r.Wide();
  c.DriverName = r.Wide();
  c.DriverTeam = r.Wide();
  c.DriverGUID = r.Wide();
  return c;
}

LapCompleted ReadLap(Reader& r) {
  LapCompleted l;
  l.CarID = r.U8();
  l.LaptimeMS = r.Le<std::uint32_t>();
  l.Cuts = r.U8();
  // On a short datagram the entries are still allocated and filled with zeros; Finish then drops
  // the whole record.
  l.Leaderboard.resize(r.U8());  // at most 255 entries
  for (LeaderboardEntry& e : l.Leaderboard) {
    e.CarID = r.U8();
    e.BestLapMS = r.Le<std::uint32_t>();
    e.TotalLaps = r.Le<std::uint16_t>();
    e.HasFinished = r.Flag();
  }
  l.GripLevel = r.Le<float>();
  return l;
}

ClientEvent ReadClientEvent(Reader& r) {
  ClientEvent e;
  e.Type = r.U8();
  e.CarID = r.U8();
  // Other event types have no second car id on the wire, so OtherCarID stays 0 and the impact
  // speed follows the car id directly.
  if (e.Type == ClientEvent::kCollisionWithCar) e.OtherCarID = r.U8();
  e.ImpactSpeed = r.Le<float>();
  for (float& v : e.WorldPos)
    v = r.Le<float>();
  for (float& v : e.RelPos)
    v = r.Le<float>();
  return e;
}

// The record read from `r`, unless a field ran past the end of the datagram.
template <typename T>
base::Result<Message> Finish(const Reader& r, T&& record) {
  // The record argument was built before this body runs, so Ok() already reflects every read its
  // Read function made.
  if (!r.Ok()) return base::Fail(kErrTruncated);
  return Message(std::forward<T>(record));
}

}  // namespace

base::Result<Message> Decode(std::span<const std::uint8_t> datagram) {
  // With no id byte there is nothing to switch on; this counts as truncated, not unknown.
  if (datagram.empty()) return base::Fail(kErrTruncated);
  Reader r(datagram);
  switch (datagram[0]) {
    case 50:
      return Finish(r, ReadSession(r));
    case 59:
      return Finish(r, SessionInfo{ReadSession(r)});
    case 51:
    case 52:
      // Ids 51 and 52 share one body, and only the id tells an opened connection from a closed
      // one.
      return Finish(r, ReadConnection(r, datagram[0] == 52));
    case 53:
      return Finish(r, ReadCarUpdate(r));
    case 54:
      return Finish(r, ReadCarInfo(r));
    case 55:
      return Finish(r, EndSession{r.Wide()});
    case 73:
      return Finish(r, ReadLap(r));
    case 56:
      return Finish(r, Version{r.U8()});
    case 57: {
      Chat c;
      c.CarID = r.U8();
      c.Message = r.Wide();
      return Finish(r, std::move(c));
    }
    case 58:
      return Finish(r, ClientLoaded{r.U8()});
    case 60:
      return Finish(r, ServerError{r.Wide()});
    case 130:
      return Finish(r, ReadClientEvent(r));
    default:
      return base::Fail(base::Error::Of(kErrUnknownMessage,
                                        fmt::format("acsp: unknown message id {}", datagram[0])));
  }
}

std::array<std::uint8_t, 3> SessionInfoRequest(std::int16_t index) {
  // Two's-complement cast: the default -1 becomes 0xFFFF and goes out as 0xFF, 0xFF, while 2 goes
  // out as 2, 0.
  const auto u = static_cast<std::uint16_t>(index);
  return {kGetSessionInfo, static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)};
}

std::array<std::uint8_t, 3> RealtimeIntervalRequest(base::Duration interval) {
  // Integer division truncates toward zero. Zero, negative and sub-millisecond intervals are
  // raised to 1, and anything over 65535 is clamped. For example, 1000ms gives 1000 = 0x03E8, sent
  // as 0xE8, 0x03.
  std::int64_t ms = interval.count() / 1'000'000;
  if (ms <= 0) ms = 1;
  if (ms > 65535) ms = 65535;
  return {kRealtimePosInterval, static_cast<std::uint8_t>(ms & 0xFF),
          static_cast<std::uint8_t>(ms >> 8)};
}

std::array<std::uint8_t, 2> CarInfoRequest(std::uint8_t car_id) {
  return {kGetCarInfo, car_id};
}

}  // namespace stintra::connectors::acsp
