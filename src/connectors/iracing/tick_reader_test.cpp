/*
 * Tests TickReader against a hand-built mapping image. The fixture lays out a connected header, a
 * one-variable table, one tick buffer and a session text area; each test changes the image between
 * calls. The tests check that the table is cached by its count and offset and the session info by
 * its update counter, that the last good info survives unreadable or undecodable text, and that
 * each failure is logged once.
 */
#include "connectors/iracing/tick_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "connectors/iracing/test_tick.h"

namespace stintra::connectors::iracing {
namespace {

using testing::Image;

// Byte positions inside the image for the variable table, the session text area and the tick
// buffer.
constexpr std::size_t kTable = 144;
constexpr std::int32_t kText = 0x8000;
constexpr std::int32_t kTextLen = 0x1000;
constexpr std::int32_t kBuf = 0x20000;

// A connected mapping with one variable "Gear" (int at offset 0) holding 4 and a session text.
struct Fixture {
  Fixture() {
    image.Status(1).VarTableAt(1, kTable).Var(kTable, 0, "Gear", kInt, 0);
    // One 16-byte tick buffer at kBuf with tick count 1, holding the int 4 at its start where
    // "Gear" points.
    image.Buffers(1, 16).VarBuf(0, 1, kBuf).Put(kBuf, std::int32_t{4});
    SetText(1, "WeekendInfo:\n TrackName: one\n");
  }

  void SetText(std::int32_t update, std::string_view text) {
    // The whole text area is zeroed first so a shorter text leaves no tail of the previous one.
    std::fill_n(image.Bytes().begin() + kText, kTextLen, std::byte{0});
    image.Text(kText, text).SessionInfo(update, kText, kTextLen);
  }
  std::optional<Snapshot> Take() { return reader.TakeSnapshot(image.View(), scratch); }
  std::string TrackName() {
    auto snapshot = Take();
    if (!snapshot) return "<no snapshot>";
    auto info = reader.CurrentSessionInfo(image.View(), snapshot->Header);
    return info ? info->WeekendInfo.TrackName : "<no info>";
  }

  Image image;
  TickReader reader;
  std::vector<std::byte> scratch;
};

TEST(TickReaderTest, NothingWhileTheSimulatorIsNotConnected) {
  Fixture f;
  f.image.Status(0);
  EXPECT_FALSE(f.Take());
  // Status 3 still has bit 0 set, so the reader treats the simulator as connected.
  f.image.Status(3);  // only bit 0 counts
  ASSERT_TRUE(f.Take());
  EXPECT_EQ(f.Take()->Int("Gear"), 4);
}

TEST(TickReaderTest, RereadsTheVariableTableOnlyWhenItsCountOrOffsetChanges) {
  Fixture f;
  ASSERT_EQ(f.Take()->Int("Gear"), 4);
  // Same count and offset: the table read before stays in use.
  f.image.Var(kTable, 0, "Gear", kInt, 4).Put(kBuf + 4, std::int32_t{5});
  EXPECT_EQ(f.Take()->Int("Gear"), 4);
  // Moving the table makes it read again.
  f.image.VarTableAt(1, kTable + 144).Var(kTable + 144, 0, "Gear", kInt, 4);
  EXPECT_EQ(f.Take()->Int("Gear"), 5);
}

TEST(TickReaderTest, AnUnreadableTableIsLoggedOncePerCountAndOffset) {
  base::log::Capture logs;
  Fixture f;
  // A table starting at the mapping's end cannot be read; the second failure under the same epoch
  // adds no line, while count 2 is a new epoch and logs again with twice the total.
  f.image.VarTableAt(1, static_cast<std::int32_t>(kMappingSize));
  EXPECT_FALSE(f.Take());
  EXPECT_FALSE(f.Take());
  f.image.VarTableAt(2, static_cast<std::int32_t>(kMappingSize));
  EXPECT_FALSE(f.Take());
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "iracing: read var headers: iracing: var header slice out of range "
                              "(offset=1191936 total=144)",
                              "iracing: read var headers: iracing: var header slice out of range "
                              "(offset=1191936 total=288)"}));
}

TEST(TickReaderTest, DecodesTheSessionTextWhenItsUpdateCounterMoves) {
  Fixture f;
  EXPECT_EQ(f.TrackName(), "one");
  // The counter is still 1, so the cached "one" is returned although the text changed.
  f.SetText(1, "WeekendInfo:\n TrackName: two\n");  // rewritten, counter not moved yet
  EXPECT_EQ(f.TrackName(), "one");
  f.SetText(2, "WeekendInfo:\n TrackName: two\n");
  EXPECT_EQ(f.TrackName(), "two");
}

TEST(TickReaderTest, KeepsTheLastGoodInfoWhileTheTextDoesNotDecode) {
  base::log::Capture logs;
  Fixture f;
  EXPECT_EQ(f.TrackName(), "one");
  // A word where an integer is expected fails to decode; the last good info is returned and one
  // line is logged.
  f.SetText(2, "WeekendInfo:\n MaxDrivers: many\n");
  EXPECT_EQ(f.TrackName(), "one");
  EXPECT_EQ(f.TrackName(), "one");
  // Identical bytes under counter 3 are skipped without decoding, so no second line appears.
  f.SetText(3, "WeekendInfo:\n MaxDrivers: many\n");  // same bytes under a new counter
  EXPECT_EQ(f.TrackName(), "one");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "iracing: parse session info: iracing: parse session yaml: line 2, "
                              "column 14: cannot decode \"many\" as an integer"}));
  // Different bytes under counter 3 are decoded, since nothing was cached for that counter.
  f.SetText(3, "WeekendInfo:\n TrackName: three\n");  // repaired: decoded on the next tick
  EXPECT_EQ(f.TrackName(), "three");
}

TEST(TickReaderTest, KeepsTheLastGoodInfoWhileTheTextCannotBeRead) {
  base::log::Capture logs;
  Fixture f;
  EXPECT_EQ(f.TrackName(), "one");
  // A 20-byte area starting 10 bytes before the mapping's end cannot be read; the failure is
  // logged once and "one" is kept.
  f.image.SessionInfo(2, static_cast<std::int32_t>(kMappingSize) - 10, 20);
  EXPECT_EQ(f.TrackName(), "one");
  EXPECT_EQ(f.TrackName(), "one");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "iracing: read session info: iracing: session info slice out of "
                              "range (offset=1191926 len=20)"}));
}

TEST(TickReaderTest, NoTextYetMeansNoInfo) {
  Fixture f;
  // A zero update counter with a blank text area yields no decoded info.
  f.SetText(0, "");
  EXPECT_EQ(f.TrackName(), "<no info>");
}

}  // namespace
}  // namespace stintra::connectors::iracing
