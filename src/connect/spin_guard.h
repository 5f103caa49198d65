#pragma once

// Tells the I/O loop when it turns without waiting and without moving anything, so that it
// backs off instead of burning a core. libcurl 7.88 turns that way on an HTTP/2 upload whose
// stream window a slow server has used up: the socket stays writable, so every poll returns at
// once, yet no byte can go until the server grants more window.

#include <cstdint>

namespace stintra::connect::internal {

class SpinGuard {
 public:
  // Turns in a row that neither waited nor moved anything before the loop backs off.
  static constexpr int kStillTurns = 3;

  // One turn of the loop: whether its poll waited (or it had commands to run), and a count of
  // everything the loop has moved so far. True when the loop should wait a little before the
  // next turn.
  bool Turn(bool waited, std::uint64_t moved) {
    still_ = waited || moved != moved_ ? 0 : still_ + 1;
    moved_ = moved;
    return still_ >= kStillTurns;
  }

 private:
  std::uint64_t moved_ = 0;
  int still_ = 0;
};

}  // namespace stintra::connect::internal
