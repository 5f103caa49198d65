#pragma once

// iRacing's telemetry mapping: a header, a table of variable descriptions, up to four rotating
// tick buffers and the session text. Little-endian; every header field is a signed 32-bit integer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stintra::connectors::iracing {

inline constexpr char kMappingName[] = "Local\\IRSDKMemMapFileName";
// Every offset in the mapping is checked against this size (and against the view actually
// mapped, when that is smaller).
inline constexpr std::int64_t kMappingSize = 1191936;  // 0x123000

inline constexpr std::size_t kHeaderSize = 112;
inline constexpr std::size_t kVarHeaderSize = 144;
inline constexpr std::size_t kMaxVarBufs = 4;
inline constexpr std::int32_t kStatusConnected = 1;

struct VarBuf {
  std::int32_t TickCount = 0;
  std::int32_t BufOffset = 0;
};

struct Header {
  std::int32_t Version = 0;
  std::int32_t Status = 0;
  std::int32_t TickRate = 0;
  std::int32_t SessionInfoUpdate = 0;
  std::int32_t SessionInfoLen = 0;
  std::int32_t SessionInfoOffset = 0;
  std::int32_t NumVars = 0;
  std::int32_t VarHeaderOffset = 0;
  std::int32_t NumBuf = 0;
  std::int32_t BufLen = 0;
  std::array<VarBuf, kMaxVarBufs> VarBufs{};
};

// Value types of a variable.
enum VarType : std::int32_t {
  kChar = 0,
  kBool = 1,
  kInt = 2,
  kBitField = 3,
  kFloat = 4,
  kDouble = 5,
};

struct VarHeader {
  std::int32_t Type = 0;
  std::int32_t Offset = 0;  // inside a tick buffer
  std::int32_t Count = 0;   // 1 for a single value
  std::uint8_t CountAsTime = 0;
  std::string Name{};
  std::string Desc{};
  std::string Unit{};
};

// Bytes of one element of a variable of `type`; 0 for a type without a readable value.
constexpr std::int64_t ElementSize(std::int32_t type) {
  switch (type) {
    case kChar:
    case kBool:
      return 1;
    case kInt:
    case kBitField:
    case kFloat:
      return 4;
    case kDouble:
      return 8;
    default:
      return 0;
  }
}

}  // namespace stintra::connectors::iracing
