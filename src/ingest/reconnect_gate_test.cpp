#include "ingest/reconnect_gate.h"

#include <gtest/gtest.h>

namespace stintra::ingest {
namespace {

using Role = ReconnectGate::Role;

TEST(ReconnectGateTest, OneLeaderItsFollowersAndNoneForReplacedClients) {
  ReconnectGate gate;
  const std::uint64_t first = gate.Publish();

  const auto lead = gate.Join(first);
  EXPECT_EQ(lead.role, Role::kLead);
  const auto follow = gate.Join(first);
  EXPECT_EQ(follow.role, Role::kFollow);
  EXPECT_EQ(follow.done, lead.done);

  const std::uint64_t second = gate.Publish();  // the leader opened new streams
  gate.Finish(lead);
  EXPECT_TRUE(follow.done->Fired());

  // The old clients' late failure is no reason to tear the new ones down.
  EXPECT_EQ(gate.Join(first).role, Role::kStale);
  // A failure of the new clients leads a reconnection of its own.
  const auto again = gate.Join(second);
  EXPECT_EQ(again.role, Role::kLead);
  EXPECT_FALSE(again.done->Fired());
  gate.Finish(again);
}

TEST(ReconnectGateTest, AFailedReconnectionLetsTheNextFailureLeadAgain) {
  ReconnectGate gate;
  const std::uint64_t first = gate.Publish();
  const auto lead = gate.Join(first);
  gate.Finish(lead);  // nothing new was published: the context ended, say
  EXPECT_EQ(gate.Join(first).role, Role::kLead);
}

}  // namespace
}  // namespace stintra::ingest
