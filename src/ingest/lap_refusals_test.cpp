#include "ingest/lap_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/code.h"

namespace stintra::ingest {
namespace {

using Verdict = LapRefusals::Verdict;

const int kLapA = 1;
const int kLapB = 2;

// One answer to a batch, and what the refusals make of it.
struct Step {
  std::size_t size;  // laps in the batch
  const void* first;
  connect::Code code;  // kCanceled stands for a confirmed batch
  Verdict verdict;
  std::size_t limitAfter;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class LapRefusalsTest : public ::testing::TestWithParam<Case> {};

TEST_P(LapRefusalsTest, NarrowsTheBatchDownToTheRefusedLap) {
  LapRefusals refusals(8);
  int i = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    if (step.code == connect::Code::kCanceled) {
      refusals.Confirmed();
    } else {
      const auto err = connect::NewError(step.code, "lap refused");
      // Wrapped as the stream reports it: the code must still count.
      EXPECT_EQ(refusals.Failed(step.size, step.first, base::Error::Wrap("lap_frame", err)),
                step.verdict);
    }
    EXPECT_EQ(refusals.Limit(), step.limitAfter);
  }
}

constexpr auto kOk = connect::Code::kCanceled;
constexpr auto kBad = connect::Code::kInvalidArgument;

INSTANTIATE_TEST_SUITE_P(
    Answers, LapRefusalsTest,
    ::testing::Values(Case{"OutagesLeaveTheBatchAsItWas",
                           {{8, &kLapA, connect::Code::kUnavailable, Verdict::kRetry, 8},
                            {8, &kLapA, connect::Code::kDeadlineExceeded, Verdict::kRetry, 8},
                            {8, &kLapA, connect::Code::kUnauthenticated, Verdict::kRetry, 8}}},
                      Case{
                          "ARefusedLapIsSetAsideAfterThreeRefusalsAlone",
                          {{8, &kLapA, kBad, Verdict::kSplit, 4},
                           {4, &kLapA, kBad, Verdict::kSplit, 2},
                           {2, &kLapA, kBad, Verdict::kSplit, 1},
                           {1, &kLapA, kBad, Verdict::kRetry, 1},
                           {1, &kLapA, connect::Code::kUnavailable, Verdict::kRetry, 1},
                           {1, &kLapA, kBad, Verdict::kRetry, 1},
                           {1, &kLapA, connect::Code::kFailedPrecondition, Verdict::kSetAside, 8}}},
                      Case{"ConfirmedBatchesGrowBackAndAnotherLapStartsItsOwnCount",
                           {{8, &kLapA, kBad, Verdict::kSplit, 4},
                            {4, &kLapA, kOk, Verdict::kRetry, 8},
                            {8, &kLapB, kBad, Verdict::kSplit, 4},
                            {4, &kLapB, kBad, Verdict::kSplit, 2},
                            {2, &kLapB, kBad, Verdict::kSplit, 1},
                            {1, &kLapA, kBad, Verdict::kRetry, 1},
                            {1, &kLapB, kBad, Verdict::kRetry, 1},
                            {1, &kLapB, kBad, Verdict::kRetry, 1},
                            {1, &kLapB, kBad, Verdict::kSetAside, 8}}},
                      Case{"ABatchTooLargeIsSplitButALapAloneIsNeverSetAsideForIt",
                           {{8, &kLapA, connect::Code::kResourceExhausted, Verdict::kSplit, 4},
                            {3, &kLapA, connect::Code::kResourceExhausted, Verdict::kSplit, 1},
                            {1, &kLapA, connect::Code::kResourceExhausted, Verdict::kRetry, 1},
                            {1, &kLapA, connect::Code::kResourceExhausted, Verdict::kRetry, 1},
                            {1, &kLapA, connect::Code::kResourceExhausted, Verdict::kRetry, 1}}}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace stintra::ingest
