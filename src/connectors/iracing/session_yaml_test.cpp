/*
 * Checks UnitStr number extraction and ParseSessionInfo. It covers listed keys across nested
 * records and lists, the empty-text case, and failure on wrong kinds with the exact error wording.
 * It also covers nulls and unlisted keys leaving zeros, and the Latin-1 fallback.
 */
#include "connectors/iracing/session_yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace stintra::connectors::iracing {
namespace {

TEST(UnitStrTest, ValueIsTheNumberBeforeTheFirstBlank) {
  struct Case {
    const char* text;
    double want;
  };
  // "3.52km" has no blank, so the whole text must parse and fails; "80" has none and parses whole.
  const Case cases[] = {
      {"4.01 km", 4.01}, {"25.30 C", 25.3}, {"", 0},          {"   ", 0},
      {"3.52km", 0},     {"abc", 0},        {"-1.5 m", -1.5}, {"80", 80},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(UnitStr{c.text}.Float(), c.want) << c.text;
  }
}

TEST(ParseSessionInfoTest, EmptyTextIsNoInfo) {
  const auto parsed = ParseSessionInfo("");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->has_value());
}

TEST(ParseSessionInfoTest, DecodesTheListedKeys) {
  // Mixes listed keys with an unlisted Unknown sequence that must be skipped, a SubSessionID
  // beyond 32 bits, a null AbbrevName and a quoted CarNumber that stays text.
  const auto parsed = ParseSessionInfo(R"(---
WeekendInfo:
 TrackName: spa up
 TrackID: 163
 TrackLength: 6.93 km
 TrackDisplayName:   Circuit de Spa
 SubSessionID: 70123456789
 Official: 1
 Unknown: [1, 2]
 WeekendOptions:
  NumStarters: 24
  WindSpeed:  3.22 km/h
SessionInfo:
 Sessions:
 - SessionNum: 0
   SessionLaps: unlimited
   SessionType: Practice
 - SessionNum: 2
   SessionLaps: 25
   SessionType: Race
DriverInfo:
 DriverCarIdx: 3
 DriverCarRedLine: 8500.000
 DriverUserID: -1
 Drivers:
 - CarIdx: 3
   UserName: Ann Lee
   AbbrevName:
   CarNumber: "007"
   CarClassEstLapTime: 137.5
SplitTimeInfo:
 Sectors:
 - SectorNum: 0
   SectorStartPct: 0.000000
 - SectorNum: 1
   SectorStartPct: 0.310000
...
)");
  // Prints the decoding error on failure, so a broken fixture shows why.
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_TRUE(parsed->has_value());
  const SessionYAML& y = **parsed;
  EXPECT_EQ(y.WeekendInfo.TrackName, "spa up");
  EXPECT_EQ(y.WeekendInfo.TrackID, 163);
  EXPECT_EQ(y.WeekendInfo.TrackLength.Text, "6.93 km");
  EXPECT_EQ(y.WeekendInfo.TrackDisplayName, "Circuit de Spa");
  // Needs the 64-bit field; the 32-bit setter would refuse this value.
  EXPECT_EQ(y.WeekendInfo.SubSessionID, 70123456789);
  EXPECT_EQ(y.WeekendInfo.Official, 1);
  EXPECT_EQ(y.WeekendInfo.WeekendOptions.NumStarters, 24);
  EXPECT_EQ(y.WeekendInfo.WeekendOptions.WindSpeed.Text, "3.22 km/h");
  ASSERT_EQ(y.SessionInfo.Sessions.size(), 2U);
  EXPECT_EQ(y.SessionInfo.Sessions[1].SessionNum, 2);
  EXPECT_EQ(y.SessionInfo.Sessions[1].SessionLaps, "25");
  EXPECT_EQ(y.DriverInfo.DriverCarIdx, 3);
  EXPECT_EQ(y.DriverInfo.DriverCarRedLine, 8500);
  EXPECT_EQ(y.DriverInfo.DriverUserID, -1);
  ASSERT_EQ(y.DriverInfo.Drivers.size(), 1U);
  EXPECT_EQ(y.DriverInfo.Drivers[0].UserName, "Ann Lee");
  // The null value leaves the default empty string.
  EXPECT_EQ(y.DriverInfo.Drivers[0].AbbrevName, "");
  EXPECT_EQ(y.DriverInfo.Drivers[0].CarNumber, "007");
  EXPECT_EQ(y.DriverInfo.Drivers[0].CarClassEstLapTime, 137.5);
  ASSERT_EQ(y.SplitTimeInfo.Sectors.size(), 2U);
  EXPECT_DOUBLE_EQ(y.SplitTimeInfo.Sectors[1].SectorStartPct, 0.31);
  // Compares addresses: FindDriver points into the parsed list.
  EXPECT_EQ(FindDriver(y.DriverInfo, 3), &y.DriverInfo.Drivers[0]);
  EXPECT_EQ(FindDriver(y.DriverInfo, 4), nullptr);
}

TEST(ParseSessionInfoTest, AValueOfTheWrongKindFailsTheWholeText) {
  // In order: text and a fraction as integers, a value past int32, a scalar where a mapping
  // belongs, a sequence where text belongs, a mapping where a list belongs, a scalar where a
  // record belongs, text as a number, a scalar root, and two texts yaml-cpp itself cannot read.
  const char* cases[] = {
      "WeekendInfo:\n MaxDrivers: many\n",
      "WeekendInfo:\n MaxDrivers: 1.5\n",
      "WeekendInfo:\n TrackID: 3000000000\n",
      "WeekendInfo: 5\n",
      "WeekendInfo:\n TrackName: [a, b]\n",
      "DriverInfo:\n Drivers:\n  CarIdx: 1\n",
      "DriverInfo:\n Drivers:\n - 5\n",
      "SplitTimeInfo:\n Sectors:\n - SectorStartPct: half\n",
      "just a scalar",
      "WeekendInfo: [\n",
      "a: {b: c\n",
  };
  for (const char* text : cases) {
    const auto parsed = ParseSessionInfo(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().Message().starts_with("iracing: parse session yaml: "))
        << parsed.error().Message();
  }
  // Pins the exact wording, with the 1-based line and column of the offending scalar.
  EXPECT_EQ(ParseSessionInfo("WeekendInfo:\n MaxDrivers: many\n").error().Message(),
            "iracing: parse session yaml: line 2, column 14: cannot decode \"many\" as an integer");
}

TEST(ParseSessionInfoTest, NullsAndUnlistedKeysLeaveZeros) {
  // "~" and an empty value are both null, "DriverInfo:" with nothing under it is a null record,
  // and Other is unlisted.
  const auto parsed = ParseSessionInfo(
      "WeekendInfo:\n MaxDrivers: ~\n TrackLength:\nDriverInfo:\nOther: {deep: [1, 2]}\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)->WeekendInfo.MaxDrivers, 0);
  EXPECT_EQ((*parsed)->WeekendInfo.TrackLength.Text, "");
  EXPECT_TRUE((*parsed)->DriverInfo.Drivers.empty());
}

TEST(ParseSessionInfoTest, ReadsLatin1TextAsSuch) {
  // The lone high bytes make the text invalid UTF-8, so it is read as Latin-1 and must match the
  // UTF-8 spelling on the expected side.
  const auto parsed =
      ParseSessionInfo("DriverInfo:\n Drivers:\n - UserName: J\xFCrgen M\xFCller\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)->DriverInfo.Drivers.at(0).UserName, "J\u00fcrgen M\u00fcller");
  // Valid UTF-8 is left alone.
  const auto utf8 = ParseSessionInfo("DriverInfo:\n Drivers:\n - UserName: Zo\u00eb\n");
  ASSERT_TRUE(utf8);
  EXPECT_EQ((*utf8)->DriverInfo.Drivers.at(0).UserName, "Zo\u00eb");
}

}  // namespace
}  // namespace stintra::connectors::iracing
