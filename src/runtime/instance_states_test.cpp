#include "runtime/instance_states.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace stintra::runtime {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::string name;
  // Seconds since the last record of "rf2:1", or none for an instance that sent nothing.
  std::optional<double> ageS;
  std::string wantState;
  bool wantReady;
  // Test names show the case, not its bytes.
  friend void PrintTo(const Step& c, std::ostream* os) { *os << c.name; }
};

class ReadinessTable : public ::testing::TestWithParam<Step> {};

TEST_P(ReadinessTable, ReportsStateAgeAndReady) {
  const Step& step = GetParam();
  base::ManualClock clock;
  InstanceStates states(clock);
  states.Attach("rf2:1", "rf2");
  if (step.ageS) {
    states.MarkSent("rf2:1");
    clock.Advance(
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*step.ageS)));
  }

  const Readiness r = states.Report(10s);

  ASSERT_EQ(r.Instances.size(), 1u);
  EXPECT_EQ(r.Instances[0].Name, "rf2:1");
  EXPECT_EQ(r.Instances[0].Connector, "rf2");
  EXPECT_EQ(r.Instances[0].State, step.wantState);
  EXPECT_EQ(r.Instances[0].LastSendAgeS.has_value(), step.ageS.has_value());
  if (step.ageS) {
    EXPECT_DOUBLE_EQ(*r.Instances[0].LastSendAgeS, *step.ageS);
  }
  EXPECT_EQ(r.Ready, step.wantReady);
}

INSTANTIATE_TEST_SUITE_P(Ages, ReadinessTable,
                         ::testing::Values(Step{"NothingSent", std::nullopt, "attached", true},
                                           Step{"JustSent", 0.0, "sending", true},
                                           Step{"HalfSecondOld", 0.5, "sending", true},
                                           Step{"ExactlyMaxAge", 10.0, "sending", true},
                                           Step{"ElevenSecondsOld", 11.0, "stale", false},
                                           Step{"FractionPastMaxAge", 10.25, "stale", false}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(InstanceStates, NoInstanceIsNotReady) {
  base::ManualClock clock;
  InstanceStates states(clock);
  const Readiness r = states.Report(10s);
  EXPECT_FALSE(r.Ready);
  EXPECT_TRUE(r.Instances.empty());
}

TEST(InstanceStates, OneStaleInstanceMakesTheWholeRuntimeNotReady) {
  base::ManualClock clock;
  InstanceStates states(clock);
  states.Attach("ac", "ac");
  states.Attach("iracing:7", "iracing");
  states.MarkSent("ac");
  clock.Advance(11s);
  states.MarkSent("iracing:7");
  EXPECT_FALSE(states.Report(10s).Ready);
}

TEST(InstanceStates, MarkSentOfAnUnknownSourceCreatesNothing) {
  base::ManualClock clock;
  InstanceStates states(clock);
  states.MarkSent("rf2:9");
  EXPECT_TRUE(states.Report(10s).Instances.empty());
}

TEST(InstanceStates, AttachAgainStartsOverAsAttached) {
  base::ManualClock clock;
  InstanceStates states(clock);
  states.Attach("ac", "ac");
  states.MarkSent("ac");
  states.Attach("ac", "ac");
  const Readiness r = states.Report(10s);
  ASSERT_EQ(r.Instances.size(), 1u);
  EXPECT_EQ(r.Instances[0].State, "attached");
  EXPECT_FALSE(r.Instances[0].LastSendAgeS);
}

TEST(InstanceStates, RetainForgetsUnlistedSources) {
  base::ManualClock clock;
  InstanceStates states(clock);
  states.Attach("ac", "ac");
  states.Attach("rf2:1", "rf2");
  states.Retain({"rf2:1"});
  const Readiness r = states.Report(10s);
  ASSERT_EQ(r.Instances.size(), 1u);
  EXPECT_EQ(r.Instances[0].Name, "rf2:1");
}

TEST(Readiness, JsonUsesItsWireNamesAndNullForNoSend) {
  const Readiness r{true,
                    {{"rf2:1", "rf2", "attached", std::nullopt}, {"ac", "ac", "sending", 1.5}}};
  EXPECT_EQ(nlohmann::json(r), nlohmann::json::parse(R"({"ready":true,"instances":[
      {"name":"rf2:1","connector":"rf2","state":"attached","last_send_age_s":null},
      {"name":"ac","connector":"ac","state":"sending","last_send_age_s":1.5}]})"));
}

}  // namespace
}  // namespace stintra::runtime
