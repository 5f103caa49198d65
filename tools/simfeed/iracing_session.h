#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simfeed/race.h"

namespace stintra::simfeed {

struct IRacingOptions {
  int player = 0;  // race car driven at this seat
  // 0 for an offline session; a negative value takes a hosted id derived from the seed.
  std::int64_t sub_session_id = -1;
  bool official = false;
  std::string build_version = "2024.03.01.02";
};

// Car index of race car `car`: index 0 is the pace car, as in iRacing's races.
inline int CarIdx(int car) {
  return car + 1;
}

// The session description iRacing publishes (UTF-8; the publisher converts it). `incidents`
// holds each car's incident count.
std::string SessionYaml(const Race& race, const IRacingOptions& options,
                        const std::vector<int>& incidents);

}  // namespace stintra::simfeed
