/*
 * Tests for the mapping decoders. ReadTickSnapshot must pick the tick buffer with the greatest
 * tick count, copy it, and choose again when a reread header shows the copy was torn. It must also
 * refuse buffers that lie outside the mapping. DecodeHeader, DecodeVarHeaders and ReadSessionText
 * are checked for field positions and bounds errors, and Snapshot for its typed and array reads.
 * Each test decodes its header from the same Image it passes as the view, so the header and the
 * bytes always agree.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "connectors/iracing/header.h"
#include "connectors/iracing/snapshot.h"
#include "connectors/iracing/test_tick.h"
#include "connectors/iracing/tick.h"

namespace stintra::connectors::iracing {
namespace {

using testing::Image;
using testing::TickBuilder;

// Bytes per tick buffer; kept small so a buffer's fill can be checked at its first and last byte.
constexpr std::int32_t kBufLen = 64;
// Buffer k starts at kBufBase + k * 0x1000, so the four 64-byte buffers never overlap and all lie
// well inside kMappingSize (0x123000).
constexpr std::int32_t kBufBase = 0x10000;

// Four tick buffers, buffer k filled with the byte k + 1, with the given tick counts.
Image FourBuffers(std::array<std::int32_t, 4> ticks, std::int32_t num_buf) {
  Image image;
  // NumBuf is set apart from the four VarBuf entries, so a case can claim fewer or more buffers
  // than are filled.
  image.Buffers(num_buf, kBufLen);
  for (std::size_t k = 0; k < 4; ++k) {
    const std::int32_t offset = kBufBase + static_cast<std::int32_t>(k) * 0x1000;
    // All four entries get a tick count even when num_buf is smaller; this is what lets the NumBuf
    // 3 case prove that entries past NumBuf are ignored.
    image.VarBuf(k, ticks[k], offset);
    for (std::int32_t i = 0; i < kBufLen; ++i) {
      // Filling with k + 1 rather than k means no buffer is all zeros, and each byte names its
      // buffer: buffer 1 holds 2s.
      image.Put(static_cast<std::size_t>(offset + i), static_cast<std::uint8_t>(k + 1));
    }
  }
  return image;
}

// Dereferences without a check, so these tests rely on every image being large enough for the
// 112-byte header.
Header HeaderOf(const Image& image) {
  return *DecodeHeader(image.View());
}

TEST(TickSnapshotTest, CopiesTheBufferWithTheGreatestTickCount) {
  struct Case {
    std::array<std::int32_t, 4> ticks;
    std::int32_t num_buf;
    std::uint8_t want_fill;  // which buffer's bytes
    std::int32_t want_tick;
  };
  // Case 1: buffers 1 and 2 tie at 9, and the lower index wins, giving fill 2. Case 3: with NumBuf
  // 3, the 40 in buffer 3 is never looked at, so buffer 2 wins with tick 3 and fill 3. Case 2:
  // NumBuf 6 still reads only four entries.
  const Case cases[] = {
      {{5, 9, 9, 2}, 4, 2, 9},   // equal counts: the lower index
      {{5, 9, 9, 2}, 6, 2, 9},   // only the first four entries exist
      {{1, 2, 3, 40}, 3, 3, 3},  // entries past NumBuf are not looked at
      {{7, 0, 0, 0}, 1, 1, 7},
  };
  for (const Case& c : cases) {
    const Image image = FourBuffers(c.ticks, c.num_buf);
    // The scratch starts empty, so ReadTickSnapshot has to size it to BufLen itself.
    std::vector<std::byte> scratch;
    const TickRead read = ReadTickSnapshot(image.View(), HeaderOf(image), scratch, 4);
    ASSERT_TRUE(read.Ok);
    EXPECT_EQ(read.TickCount, c.want_tick);
    ASSERT_EQ(read.Bytes.size(), static_cast<std::size_t>(kBufLen));
    EXPECT_EQ(read.Bytes.front(), std::byte{c.want_fill});
    EXPECT_EQ(read.Bytes.back(), std::byte{c.want_fill});
  }
}

// Buffer 1 (tick 9) is copied first. The first reread moves it to 10 and buffer 3 to 12, so that
// copy counts as torn. The second choice is buffer 3 (fill 4, tick 12), and the unchanged second
// reread accepts it. That makes one reread per copy, two in total.
TEST(TickSnapshotTest, ChoosesAgainWhenTheBufferIsOverwrittenDuringTheCopy) {
  Image image = FourBuffers({5, 9, 7, 2}, 4);
  int rereads = 0;
  // The simulator lands a new tick in buffer 3 while buffer 1 is copied.
  const HeaderReader reread = [&]() -> base::Result<Header> {
    // Only the header entries change here; the buffer bytes stay as FourBuffers wrote them.
    if (++rereads == 1) image.VarBuf(1, 10, kBufBase + 0x1000).VarBuf(3, 12, kBufBase + 0x3000);
    return DecodeHeader(image.View());
  };
  std::vector<std::byte> scratch;
  const TickRead read = ReadTickSnapshot(image.View(), HeaderOf(image), scratch, 4, reread);
  ASSERT_TRUE(read.Ok);
  EXPECT_EQ(read.TickCount, 12);
  EXPECT_EQ(read.Bytes.front(), std::byte{4});
  EXPECT_EQ(rereads, 2);
}

// Every reread bumps buffer 1 (10, 11, 12, 13), and it stays the greatest each time, so every copy
// looks torn. After the fourth reread the read fails with a zero tick count and no bytes, rather
// than returning a torn copy.
TEST(TickSnapshotTest, GivesUpAfterFourTornCopies) {
  Image image = FourBuffers({5, 9, 7, 2}, 4);
  int rereads = 0;
  std::int32_t tick = 9;
  const HeaderReader reread = [&]() -> base::Result<Header> {
    ++rereads;
    image.VarBuf(1, ++tick, kBufBase + 0x1000);
    return DecodeHeader(image.View());
  };
  std::vector<std::byte> scratch;
  const TickRead read = ReadTickSnapshot(image.View(), HeaderOf(image), scratch, 4, reread);
  EXPECT_FALSE(read.Ok);
  EXPECT_EQ(read.TickCount, 0);
  EXPECT_TRUE(read.Bytes.empty());
  EXPECT_EQ(rereads, 4);
}

TEST(TickSnapshotTest, RefusesBuffersOutsideTheMappingWithoutAllocatingForThem) {
  struct Case {
    const char* name;
    std::int32_t num_buf, buf_len, offset;
  };
  // No buffers and zero-length buffers are refused outright. The fourth case ends one byte past
  // kMappingSize. In the last case, offset 0 plus INT32_MAX must be compared without 32-bit
  // overflow.
  const Case cases[] = {
      {"no buffers", 0, kBufLen, kBufBase},
      {"empty buffers", 4, 0, kBufBase},
      {"negative offset", 4, kBufLen, -8},
      {"end past the mapping", 4, kBufLen, static_cast<std::int32_t>(kMappingSize) - kBufLen + 1},
      {"longer than the mapping", 4, std::numeric_limits<std::int32_t>::max(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    image.Buffers(c.num_buf, c.buf_len).VarBuf(0, 1, c.offset);
    std::vector<std::byte> scratch;
    EXPECT_FALSE(ReadTickSnapshot(image.View(), HeaderOf(image), scratch, 4).Ok);
    // Scratch never grows beyond the mapping size, so the range checks must come before any resize
    // to BufLen.
    EXPECT_LE(scratch.size(), static_cast<std::size_t>(kMappingSize));
  }
  // The last buffer may end exactly at the end of the mapping.
  Image image;
  // Offset kMappingSize - 64 with length 64 ends exactly at the limit, so the bound is inclusive
  // of the mapping end.
  image.Buffers(1, kBufLen).VarBuf(0, 1, static_cast<std::int32_t>(kMappingSize) - kBufLen);
  std::vector<std::byte> scratch;
  EXPECT_TRUE(ReadTickSnapshot(image.View(), HeaderOf(image), scratch, 4).Ok);
}

TEST(TickSnapshotTest, ReusesTheScratchBuffer) {
  const Image image = FourBuffers({1, 2, 3, 4}, 4);
  // The scratch is pre-sized to 1024, larger than the 64 bytes needed, so the copy can reuse its
  // storage.
  std::vector<std::byte> scratch(1024);
  const std::byte* before = scratch.data();
  const TickRead read = ReadTickSnapshot(image.View(), HeaderOf(image), scratch, 4);
  ASSERT_TRUE(read.Ok);
  // The same data pointer shows the result is a view into scratch, and its size is BufLen rather
  // than scratch's 1024.
  EXPECT_EQ(read.Bytes.data(), before);
  EXPECT_EQ(read.Bytes.size(), static_cast<std::size_t>(kBufLen));
}

TEST(HeaderTest, ReportsAMissingOrShortMapping) {
  EXPECT_EQ(DecodeHeader({}).error().Message(), "iracing: mapping not open");
  // One byte short of kHeaderSize (112).
  const std::vector<std::byte> short_view(111);
  EXPECT_EQ(DecodeHeader(short_view).error().Message(),
            "iracing: read header: mapping holds 111 bytes, the header needs 112");
  Image image;
  // Distinct values in every field, so a field decoded from the wrong position would show as a
  // mismatch below.
  image.Status(1).SessionInfo(7, 0x8000, 100).VarTableAt(3, 144).Buffers(3, 512).VarBuf(2, 99, 42);
  const Header h = HeaderOf(image);
  EXPECT_EQ(h.Status, 1);
  EXPECT_EQ(h.SessionInfoUpdate, 7);
  EXPECT_EQ(h.SessionInfoOffset, 0x8000);
  EXPECT_EQ(h.SessionInfoLen, 100);
  EXPECT_EQ(h.NumVars, 3);
  EXPECT_EQ(h.VarHeaderOffset, 144);
  EXPECT_EQ(h.NumBuf, 3);
  EXPECT_EQ(h.BufLen, 512);
  EXPECT_EQ(h.VarBufs[2].TickCount, 99);
  EXPECT_EQ(h.VarBufs[2].BufOffset, 42);
}

TEST(VarTableTest, DecodesNamesTypesAndOffsets) {
  Image image;
  // Five descriptions go in and three names come out. The unnamed one is dropped, and the second
  // "Speed" replaces the first, so Speed reads as a double at offset 24.
  image.VarTableAt(5, 200)
      .Var(200, 0, "Speed", kFloat, 8)
      .Var(200, 1, "", kInt, 12)  // no name: skipped
      .Var(200, 2, "CarIdxLap", kInt, 16, 64)
      .Var(200, 3, "Speed", kDouble, 24)                           // a later one replaces
      .Var(200, 4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", kBool, 1);  // 32 bytes, no zero
  const auto table = DecodeVarHeaders(image.View(), HeaderOf(image));
  ASSERT_TRUE(table) << table.error().Message();
  ASSERT_EQ(table->size(), 3U);
  EXPECT_EQ(table->at("Speed").Type, kDouble);
  EXPECT_EQ(table->at("Speed").Offset, 24);
  EXPECT_EQ(table->at("CarIdxLap").Count, 64);
  // A name that fills all 32 bytes without a terminating zero is still read whole.
  EXPECT_EQ(table->count("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 1U);
}

TEST(VarTableTest, RejectsATableOutsideTheMapping) {
  struct Case {
    std::int32_t num_vars, offset;
    const char* want;  // empty: accepted
  };
  // Two 144-byte descriptions starting here end exactly at kMappingSize.
  const std::int32_t last = static_cast<std::int32_t>(kMappingSize) - 2 * 144;
  // Zero variables with offset -5 are accepted because the empty-table return comes before the
  // offset check. last + 1 gives 1191936 - 288 + 1 = 1191649. INT32_MAX * 144 = 309237645168 shows
  // the total is computed in 64 bits.
  const Case cases[] = {
      {0, -5, ""},
      {2, last, ""},
      {2, last + 1, "iracing: var header slice out of range (offset=1191649 total=288)"},
      {2, -1, "iracing: var header slice out of range (offset=-1 total=288)"},
      {std::numeric_limits<std::int32_t>::max(), 144,
       "iracing: var header slice out of range (offset=144 total=309237645168)"},
  };
  for (const Case& c : cases) {
    Image image;
    image.VarTableAt(c.num_vars, c.offset);
    const auto table = DecodeVarHeaders(image.View(), HeaderOf(image));
    // An empty want string marks a case that must succeed.
    if (*c.want == '\0') {
      EXPECT_TRUE(table) << table.error().Message();
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().Message(), c.want);
    }
  }
}

TEST(SessionTextTest, ReadsUpToTheFirstZeroWithinTheMapping) {
  struct Case {
    std::int32_t offset, len;
    const char* want_text;
    const char* want_error;
  };
  const std::int32_t end = static_cast<std::int32_t>(kMappingSize);
  // Length 0 yields "" without any checks. Length 64 stops at the zero after the 5 text bytes.
  // Length 3 has no zero and returns all 3 bytes. end - 63 = 1191873 runs one byte past the
  // mapping.
  const Case cases[] = {
      {0x8000, 0, "", nullptr},
      {0x8000, 64, "a: 1\n", nullptr},
      {0x8000, 3, "a: ", nullptr},  // no zero inside the area: all of it
      {end - 64, 64, "", nullptr},  // ends exactly at the end of the mapping
      {end - 63, 64, nullptr, "iracing: session info slice out of range (offset=1191873 len=64)"},
      {-1, 64, nullptr, "iracing: session info slice out of range (offset=-1 len=64)"},
  };
  for (const Case& c : cases) {
    Image image;
    image.Text(0x8000, "a: 1\n").SessionInfo(1, c.offset, c.len);
    const auto text = ReadSessionText(image.View(), HeaderOf(image));
    if (c.want_error == nullptr) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.want_text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.want_error);
    }
  }
}

TEST(MappingLimitTest, OffsetsAreCheckedAgainstTheViewWhenLessIsMapped) {
  // A 4096-byte view holds the header, but the table at 8192, the text ending at 4200 and the
  // buffer at 8192 all lie past it, though inside kMappingSize. All three reads must fail.
  Image small(4096);
  small.VarTableAt(1, 8192).SessionInfo(1, 4000, 200).Buffers(1, 64).VarBuf(0, 1, 8192);
  const Header h = *DecodeHeader(small.View());
  EXPECT_FALSE(DecodeVarHeaders(small.View(), h));
  EXPECT_FALSE(ReadSessionText(small.View(), h));
  std::vector<std::byte> scratch;
  EXPECT_FALSE(ReadTickSnapshot(small.View(), h, scratch, 4).Ok);
}

TEST(SnapshotTest, ReadsValuesByType) {
  TickBuilder b;
  // Float 2.9 and -2.9 read as Int 2 and -2, truncating toward zero. The bool holds the byte 7:
  // Float gives 1.0, but Int gives 7. Type 9 is not a readable type, so both reads return nullopt.
  b.Float("Up", 2.9).Float("Down", -2.9).Bool("Flag", 7).Double("Time", 12.5).Int("Gear", -1);
  b.Add("Odd", 9, std::array{1.0});
  b.Float("NaN", std::nan("")).Float("Huge", 1e20);
  const Snapshot s = b.Build();
  EXPECT_EQ(s.Int("Up"), 2);
  EXPECT_EQ(s.Int("Down"), -2);
  EXPECT_EQ(s.Float("Flag"), 1.0);
  EXPECT_EQ(s.Int("Flag"), 7);
  EXPECT_EQ(s.Float("Time"), 12.5);
  EXPECT_EQ(s.Int("Time"), 12);
  EXPECT_EQ(s.Float("Gear"), -1.0);
  // Exact equality fails here because 2.9 is stored as a 32-bit float.
  EXPECT_NEAR(*s.Float("Up"), 2.9, 1e-6);
  EXPECT_EQ(s.Float("Odd"), std::nullopt);
  EXPECT_EQ(s.Int("Odd"), std::nullopt);
  EXPECT_EQ(s.Float("Missing"), std::nullopt);
  // NaN reads as 0, and 1e20 is clamped to INT32_MAX instead of overflowing.
  EXPECT_EQ(s.Int("NaN"), 0);
  EXPECT_EQ(s.Int("Huge"), std::numeric_limits<std::int32_t>::max());
}

TEST(SnapshotTest, ArraysAreAllOrNothing) {
  TickBuilder b;
  b.Add("Laps", kInt, std::array{1.0, 2.0, 3.0});
  b.Add("Pits", kBool, std::array{0.0, 1.0});
  b.Add("Times", kFloat, std::array{90.5, 0.0});
  // Raw descriptions skip the builder's layout. A count of 1000 ints runs far past the buffer the
  // builder made.
  b.Raw({.Type = kInt, .Offset = 0, .Count = 1000, .Name = "PastTheEnd"});
  b.Raw({.Type = kBool,
         .Offset = 0,
         .Count = std::numeric_limits<std::int32_t>::max(),
         .Name = "HugeCount"});
  // Type 42 has ElementSize 0, so even a huge count must not read.
  b.Raw({.Type = 42,
         .Offset = 0,
         .Count = std::numeric_limits<std::int32_t>::max(),
         .Name = "NoSize"});
  b.Raw({.Type = kFloat, .Offset = -4, .Count = 2, .Name = "Before"});
  // A zero count is a valid empty array, unlike a failed read.
  b.Raw({.Type = kInt, .Offset = 0, .Count = 0, .Name = "Empty"});
  const Snapshot s = b.Build();
  EXPECT_EQ(s.IntArray("Laps"), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(s.BoolArray("Pits"), (std::vector<bool>{false, true}));
  EXPECT_EQ(s.FloatArray("Times"), (std::vector<double>{90.5, 0.0}));
  // Any element outside the buffer makes the whole array nullopt; a read never returns a prefix.
  EXPECT_EQ(s.IntArray("PastTheEnd"), std::nullopt);
  EXPECT_EQ(s.FloatArray("PastTheEnd"), std::nullopt);
  EXPECT_EQ(s.BoolArray("HugeCount"), std::nullopt);
  EXPECT_EQ(s.BoolArray("NoSize"), std::nullopt);
  EXPECT_EQ(s.IntArray("NoSize"), std::nullopt);
  EXPECT_EQ(s.FloatArray("Before"), std::nullopt);
  // Empty yields an empty vector, not nullopt, while a missing name yields nullopt.
  EXPECT_EQ(s.IntArray("Empty"), std::vector<std::int32_t>{});
  EXPECT_EQ(s.IntArray("Missing"), std::nullopt);
}

}  // namespace
}  // namespace stintra::connectors::iracing
