/*
 * Checks the page decoders and record builders on hand-made byte buffers: UTF-16 texts, short
 * pages, fields placed behind padding, and the conversions from page values to telemetry and
 * session records.
 */
#include "connectors/ac/pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connectors/ac/records.h"

namespace stintra::connectors::ac {
namespace {

// Copies the native bytes of each unit, which match the page layout on the little-endian hosts
// pages.cpp requires; the empty check skips memcpy on an empty vector's data pointer.
std::vector<std::byte> Units(std::u16string_view text) {
  std::vector<std::byte> out(text.size() * 2);
  if (!out.empty()) std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// Writes the raw bytes of v at a byte offset; the caller keeps offset plus sizeof v inside the
// page.
template <typename T>
void Put(std::vector<std::byte>& page, std::size_t offset, T v) {
  std::memcpy(page.data() + offset, &v, sizeof v);
}

TEST(ACPagesTest, Utf16Texts) {
  using namespace std::string_literals;
  // Covers a zero unit ending the text early, empty input, a two-byte UTF-8 character, a surrogate
  // pair, and unpaired high and low surrogates, each of which becomes the three bytes of U+FFFD.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"ks_porsche\0junk"s, "ks_porsche"},
      {u""s, ""},
      {u"Ren\u00e9e"s,
       "Ren\xC3\xA9"
       "e"},
      {u"\U0001F3CE", "\xF0\x9F\x8F\x8E"},  // a surrogate pair
      {std::u16string(1, u'\xD800') + u"a",
       "\xEF\xBF\xBD"
       "a"},                                           // unpaired high
      {std::u16string(1, u'\xDC00'), "\xEF\xBF\xBD"},  // lone low
  };
  for (const auto& [units, utf8] : cases) {
    EXPECT_EQ(Utf16Text(Units(units)), utf8);
  }
  // An array filled to the last unit without a zero decodes whole.
  const std::u16string full(33, u'x');
  EXPECT_EQ(Utf16Text(Units(full)), std::string(33, 'x'));
  // An odd trailing byte is not a unit.
  auto odd = Units(u"ab");
  odd.push_back(std::byte{'c'});
  EXPECT_EQ(Utf16Text(odd), "ab");
}

// Turns any Result into a Status, so the three record types fit one case table.
template <typename T>
base::Status Outcome(const base::Result<T>& r) {
  return r ? base::Status{} : base::Fail(r.error());
}

TEST(ACPagesTest, ShortPagesAreShortInputErrors) {
  const std::vector<std::byte> small(100);
  // Each view is short by one byte or more, and the message gives both the view size and the
  // record size.
  const std::pair<base::Status, std::string> cases[] = {
      {Outcome(ReadACPhysics(std::span(small).first(10))), "short input: 10 of 580 bytes"},
      {Outcome(ReadACGraphics(std::vector<std::byte>(287))), "short input: 287 of 288 bytes"},
      {Outcome(ReadACStatic(std::vector<std::byte>(647))), "short input: 647 of 648 bytes"},
  };
  for (const auto& [st, message] : cases) {
    ASSERT_FALSE(st) << message;
    EXPECT_EQ(st.error().Message(), message);
    EXPECT_TRUE(st.error().Is(kErrShortInput));
  }
}

// A member after a text array of odd length sits behind two padding bytes: 33 units at 2 bytes is
// 66, so the next 4-byte member starts 2 bytes later.
TEST(ACPagesTest, FieldsBehindTheGapsOfOddTexts) {
  std::vector<std::byte> graphics(kGraphicsSize);
  Put<float>(graphics, 252, 12.5F);  // CarCoordinates, behind TyreCompound[33] and its gap
  Put<std::int32_t>(graphics, 276, 1);
  auto g = ReadACGraphics(graphics);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CarCoordinates[0], 12.5F);
  EXPECT_EQ(g->IsInPitLane, 1);

  std::vector<std::byte> page(kStaticSize);
  Put<std::int32_t>(page, 412, 8500);  // MaxRpm, behind PlayerNick[33] and its gap
  const auto config = Units(u"gp");
  std::memcpy(page.data() + 524, config.data(), config.size());
  Put<std::int32_t>(page, 560, 1);  // IsTimedRace, behind TrackConfiguration[15] and its gap
  Put<std::int32_t>(page, 644, 30);
  auto s = ReadACStatic(page);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MaxRpm, 8500);
  EXPECT_EQ(s->TrackConfiguration, "gp");
  EXPECT_EQ(s->IsTimedRace, 1);
  EXPECT_EQ(s->PitWindowEnd, 30);
}

// The mode picks sp for offline and client otherwise, and an empty name becomes local.
TEST(ACRecordsTest, ServerNames) {
  EXPECT_EQ(ServerName(0, ""), "ac:client:local");
  EXPECT_EQ(ServerName(kModeOffline, ""), "ac:sp:local");
  EXPECT_EQ(ServerName(1, "Ann"), "ac:client:Ann");
  EXPECT_EQ(ServerName(kModeOffline, "Ann"), "ac:sp:Ann");
}

TEST(ACRecordsTest, SectorsPlacesAndTimes) {
  struct Case {
    std::int32_t index;
    std::int32_t telemetry_sector;
    model::Sector driver_sector;
  };
  // Telemetry's sector is the index plus one with no upper limit, while the driver's sector stops
  // at sector 3, as index 5 shows.
  for (const Case& c : {Case{0, 1, model::Sector::kSector1}, Case{1, 2, model::Sector::kSector2},
                        Case{2, 3, model::Sector::kSector3}, Case{5, 6, model::Sector::kSector3}}) {
    ACGraphics g;
    g.CurrentSectorIndex = c.index;
    model::Telemetry t;
    ToTelemetry({}, g, {}, {}, t);
    EXPECT_EQ(t.CurrentSector, c.telemetry_sector);
    EXPECT_EQ(BuildSession(0, {}, g, {}, {}).Drivers.at(0).Sector, c.driver_sector);
  }
  // Places are clamped to 0 through 255: 300 gives 255 and -1 gives 0.
  for (const auto& [position, place] : {std::pair{300, 255}, {-1, 0}, {7, 7}}) {
    ACGraphics g;
    g.Position = position;
    EXPECT_EQ(BuildSession(0, {}, g, {}, {}).Drivers[0].Place, place);
  }
  // Times arrive in milliseconds and come out in seconds, so 92345 becomes 92.345; negative times
  // become 0.
  for (const auto& [ms, s] : {std::pair{0, 0.0}, {92345, 92.345}, {-5, 0.0}}) {
    ACGraphics g;
    g.IBestTime = g.ILastTime = g.ICurrentTime = ms;
    const model::Driver d = BuildSession(0, {}, g, {}, {}).Drivers[0];
    EXPECT_DOUBLE_EQ(d.BestLapTime, s);
    EXPECT_DOUBLE_EQ(d.LastLapTime, s);
    model::Telemetry t;
    ToTelemetry({}, g, {}, {}, t);
    EXPECT_DOUBLE_EQ(t.ElapsedTime, s);
  }
  ACGraphics g;
  // Negative completed laps count as zero.
  g.CompletedLaps = -3;
  EXPECT_EQ(BuildSession(0, {}, g, {}, {}).Drivers[0].TotalLaps, 0);
}

TEST(ACRecordsTest, WheelsInTheModelsUnits) {
  ACPhysics p;
  // Tyre wear is the percent of tread left: Wear is (100 - value) / 100 and GripFract is value /
  // 100, so 90.5 gives 0.095 and 0.905.
  p.TyreWear = {100, 95, 90.5F, 0};
  p.WheelLoad = {4000, 3900, 0, 0};
  p.Gear = 2;
  p.BrakeBias = 0.58F;
  model::Telemetry t;
  ToTelemetry(p, {}, {}, {}, t);
  EXPECT_NEAR(t.Wheels[0].Wear, 0, 1e-7);
  EXPECT_NEAR(t.Wheels[0].GripFract, 1, 1e-7);
  EXPECT_NEAR(t.Wheels[1].Wear, 0.05, 1e-7);
  EXPECT_NEAR(t.Wheels[2].Wear, 0.095, 1e-7);
  EXPECT_NEAR(t.Wheels[2].GripFract, 0.905, 1e-7);
  EXPECT_EQ(t.Wheels[0].TireLoad, 4000);
  EXPECT_EQ(t.Wheels[0].LateralForce, 0);
  EXPECT_EQ(t.Gear, 2);  // the page's numbering: first gear
  EXPECT_NEAR(t.RearBrakeBias, 0.42, 1e-7);
  // A zero front bias gives a zero rear bias rather than 1.
  p.BrakeBias = 0;
  ToTelemetry(p, {}, {}, {}, t);
  EXPECT_EQ(t.RearBrakeBias, 0);
}

}  // namespace
}  // namespace stintra::connectors::ac
