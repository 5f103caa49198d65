#include <gtest/gtest.h>

#include "model/model.h"

namespace stintra::model {
namespace {

Session WithMeta(SessionMeta meta) {
  Session s;
  s.Meta = std::make_shared<const SessionMeta>(std::move(meta));
  return s;
}

TEST(SessionTest, MetaAccessorsReturnOnlyTheirOwnKind) {
  struct Case {
    const char* name;
    Session session;
    int kind;  // index of the accessor that answers, -1 for none
  };
  const Case cases[] = {
      {"absent", Session{}, -1},
      {"rf2", WithMeta(RF2Meta{.PlayerName = "p"}), 0},
      {"iracing", WithMeta(IRacingMeta{.SubSessionID = 7}), 1},
      {"ac", WithMeta(ACMeta{.CarModel = "ks_bmw"}), 2},
      {"ac_dedicated", WithMeta(ACDedicatedMeta{.ServerName = "srv"}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session& s = c.session;
    EXPECT_EQ(s.RF2() != nullptr, c.kind == 0);
    EXPECT_EQ(s.IRacing() != nullptr, c.kind == 1);
    EXPECT_EQ(s.AC() != nullptr, c.kind == 2);
    EXPECT_EQ(s.ACDedicated() != nullptr, c.kind == 3);
  }
  EXPECT_EQ(cases[1].session.RF2()->PlayerName, "p");
  EXPECT_EQ(cases[2].session.IRacing()->SubSessionID, 7);
  EXPECT_EQ(cases[3].session.AC()->CarModel, "ks_bmw");
  EXPECT_EQ(cases[4].session.ACDedicated()->ServerName, "srv");
}

TEST(SessionTest, CopiesShareTheImmutableMeta) {
  const Session a = WithMeta(RF2Meta{.GameMode = 3, .IsMultiplayer = true});
  const Session b = a;
  EXPECT_EQ(a.RF2(), b.RF2());
  EXPECT_EQ(b.RF2()->GameMode, 3);
}

TEST(SessionTest, TrackIdentityTakesTheFourTrackFields) {
  Session s;
  s.Sim = "sim";
  s.TrackName = "Spa";
  s.TrackLayoutName = "GP";
  s.TrackNativeID = "247";
  const TrackIdentity id = s.TrackIdentity();
  EXPECT_EQ(
      id, (TrackIdentity{.Sim = "sim", .TrackName = "Spa", .LayoutName = "GP", .NativeID = "247"}));
  EXPECT_EQ(id.Key(), TrackIdentityKey("sim", "Spa", "GP", "247"));
}

TEST(SessionTest, RecordsStartAtZero) {
  const Session s;
  EXPECT_EQ(s.Type, SessionType::kPractice);
  EXPECT_EQ(s.Time.time_since_epoch().count(), 0);
  EXPECT_EQ(s.Meta, nullptr);
  const Telemetry t;
  EXPECT_EQ(t.DetailProfile, TelemetryDetailProfile::kFull);
  EXPECT_EQ(t.SessionPhase, SessionPhase::kGreen);
  EXPECT_EQ(t.Wheels[3].Temperature[2], 0.0);
  EXPECT_EQ(t.DentSeverity[7], 0);
  const Driver d;
  EXPECT_EQ(d.Status, Status::kNotSet);
  EXPECT_EQ(d.Sector, Sector::kNone);
  EXPECT_EQ(d.CountLap, CountLap::kNone);
}

}  // namespace
}  // namespace stintra::model
