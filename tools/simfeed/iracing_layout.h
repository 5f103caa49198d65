#pragma once

// iRacing's telemetry mapping: a header, the variable table, the session text and up to four
// rotating tick buffers. Every header field is a 32-bit integer.

#include <cstddef>
#include <cstdint>

#include "simfeed/layout.h"

namespace stintra::simfeed::iracing {

inline constexpr char kMappingName[] = "Local\\IRSDKMemMapFileName";
inline constexpr std::size_t kMappingSize = 0x123000;
inline constexpr std::size_t kMaxBufs = 4;
inline constexpr std::size_t kMaxCars = 64;
inline constexpr int kLayoutVersion = 2;
inline constexpr int kStatusConnected = 1;

inline constexpr auto kVarBuf = MakeLayout(4, I32("TickCount"), I32("BufOffset"), I32("Pad", 2));

inline constexpr auto kHeader = MakeLayout(
    4, I32("Version"), I32("Status"), I32("TickRate"), I32("SessionInfoUpdate"),
    I32("SessionInfoLen"), I32("SessionInfoOffset"), I32("NumVars"), I32("VarHeaderOffset"),
    I32("NumBuf"), I32("BufLen"), I32("Pad", 2), Nested("VarBuf", kVarBuf, kMaxBufs));

inline constexpr auto kVarHeader =
    MakeLayout(4, I32("Type"), I32("Offset"), I32("Count"), U8("CountAsTime"), U8("Pad", 3),
               Char("Name", 32), Char("Desc", 64), Char("Unit", 32));

enum class VarType : std::int32_t {
  kChar = 0,
  kBool = 1,
  kInt = 2,
  kBitField = 3,
  kFloat = 4,
  kDouble = 5,
};

constexpr std::size_t ElementSize(VarType type) {
  switch (type) {
    case VarType::kChar:
    case VarType::kBool:
      return 1;
    case VarType::kInt:
    case VarType::kBitField:
    case VarType::kFloat:
      return 4;
    case VarType::kDouble:
      return 8;
  }
  return 0;
}

// Where this emulator puts the parts of the mapping. The variable table does not follow the
// header directly, as in the simulator, so a reader that assumes it does is caught.
inline constexpr std::size_t kVarHeaderOffset = 144;
inline constexpr std::size_t kMaxVars = 200;
inline constexpr std::size_t kSessionInfoOffset = 0x8000;
inline constexpr std::size_t kSessionInfoLen = 0x80000;
inline constexpr std::size_t kFirstBufOffset = 0x88000;
inline constexpr std::size_t kBufCount = 3;

// Session states (SessionState) and session flags (SessionFlags).
enum SessionState : int {
  kStateGetInCar = 1,
  kStateWarmup = 2,
  kStateParadeLaps = 3,
  kStateRacing = 4,
  kStateCheckered = 5,
  kStateCoolDown = 6,
};
enum SessionFlag : std::uint32_t {
  kFlagCheckered = 0x1,
  kFlagWhite = 0x2,
  kFlagGreen = 0x4,
  kFlagYellow = 0x8,
  kFlagCaution = 0x4000,
  kFlagStartSet = 0x40000000,
  kFlagStartGo = 0x80000000,
};

}  // namespace stintra::simfeed::iracing
