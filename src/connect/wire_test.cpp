// Envelopes, gzip, end-of-stream documents and error codes: the Connect wire format without a
// network.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connect/code.h"
#include "connect/end_stream.h"
#include "connect/envelope.h"
#include "connect/gzip.h"
#include "connect/redact.h"

namespace stintra::connect {
namespace {

using namespace std::string_literals;

TEST(EnvelopeTest, HeaderIsFlagsThenBigEndianLength) {
  std::string out;
  AppendEnvelope(kFlagCompressed, std::string(0x010203, 'x'), &out);
  EXPECT_EQ(out.substr(0, 5), "\x01\x00\x01\x02\x03"s);
  EXPECT_EQ(out.size(), 5u + 0x010203);
}

TEST(EnvelopeTest, ReaderReassemblesEnvelopesSplitAnywhere) {
  std::string stream;
  AppendEnvelope(0x00, "first", &stream);
  AppendEnvelope(kFlagCompressed, "", &stream);
  AppendEnvelope(kFlagEndStream, "{}", &stream);
  const std::vector<Envelope> want = {
      {0x00, "first"}, {kFlagCompressed, ""}, {kFlagEndStream, "{}"}};
  for (std::size_t piece : {1u, 2u, 5u, 7u, 100u}) {
    EnvelopeReader reader(1024);
    std::vector<Envelope> got;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(i, piece)));
      while (reader.Ready())
        got.push_back(reader.Next());
    }
    EXPECT_EQ(got, want) << "piece " << piece;
    EXPECT_TRUE(reader.AtBoundary());
  }
}

TEST(EnvelopeTest, ReaderRefusesAnOversizedEnvelopeFromItsHeader) {
  EnvelopeReader reader(16);
  EXPECT_FALSE(reader.Feed("\x00\x00\x00\x00\x11"s));  // 17 bytes announced, none sent
  EnvelopeReader partial(16);
  ASSERT_TRUE(
      partial.Feed("\x00\x00\x00\x00\x03"
                   "ab"s));
  EXPECT_FALSE(partial.Ready());
  EXPECT_FALSE(partial.AtBoundary());
}

TEST(GzipTest, RoundTripsWithOneReusedCompressorAtEveryLevel) {
  std::string big;
  for (int i = 0; i < 200000; ++i)
    big += static_cast<char>('a' + i % 7);
  // Levels outside 1..12 are taken as the nearest one.
  for (const int level : {0, 1, GzipCompressor::kDefaultLevel, 12, 99}) {
    SCOPED_TRACE(level);
    GzipCompressor gz(level);
    for (const std::string& in : {""s, "x"s, big, "\x00\xff\x10"s}) {
      std::string packed = "prefix";
      ASSERT_TRUE(gz.Compress(in, &packed));
      ASSERT_EQ(packed.substr(0, 6), "prefix");
      EXPECT_EQ(packed.substr(6, 2), "\x1f\x8b"s);  // gzip magic: appended, not zlib
      auto out = GzipDecompress(std::string_view(packed).substr(6), 1 << 20);
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, in);
    }
  }
}

TEST(GzipTest, APoolSharedByManyThreadsKeepsEveryMessageIntact) {
  GzipCompressorPool pool;
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<std::thread> threads;
  std::vector<int> broken(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &broken, t] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string in(static_cast<std::size_t>(100 + i * 37), static_cast<char>('a' + t));
        std::string packed;
        auto out = pool.Compress(in, &packed) ? GzipDecompress(packed, 1 << 20)
                                              : base::Result<std::string>(base::Fail("failed"));
        if (!out || *out != in) ++broken[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(broken, std::vector<int>(kThreads, 0));
}

TEST(GzipTest, RefusesCorruptTruncatedAndOversizedInput) {
  GzipCompressor gz;
  std::string packed;
  ASSERT_TRUE(gz.Compress(std::string(10000, 'z'), &packed));
  std::string corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() - 3] ^= 0x55;  // the CRC too
  const struct {
    const char* name;
    std::string in;
    std::size_t max;
  } cases[] = {
      {"truncated", packed.substr(0, packed.size() - 4), 1 << 20},
      {"corrupt", corrupt, 1 << 20},
      {"not gzip", "plain text", 1 << 20},
      {"over the limit", packed, 9999},
      {"trailing bytes", packed + "junk", 1 << 20},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(GzipDecompress(c.in, c.max)) << c.name;
  EXPECT_TRUE(GzipDecompress(packed, 10000));
}

TEST(EndStreamTest, ParsesErrorsAndMetadata) {
  const struct {
    const char* name;
    std::string json;
    std::optional<std::string> error;  // text of the error, if any
    Metadata metadata;
  } cases[] = {
      {"clean", "{}", std::nullopt, {}},
      {"clean with metadata",
       R"({"metadata":{"x-a":["1","2"],"x-b":["3"]}})",
       std::nullopt,
       {{"x-a", "1"}, {"x-a", "2"}, {"x-b", "3"}}},
      {"error",
       R"({"error":{"code":"unauthenticated","message":"api key not accepted"}})",
       "unauthenticated: api key not accepted",
       {}},
      {"error without message", R"({"error":{"code":"unavailable"}})", "unavailable", {}},
      {"unknown code", R"({"error":{"code":"bogus","message":"m"}})", "unknown: m", {}},
      {"null error", R"({"error":null})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseEndStream(c.json);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->error.has_value(), c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(got->error->Message(), *c.error) << c.name;
    }
    EXPECT_EQ(got->metadata, c.metadata) << c.name;
  }
  for (const char* bad : {"", "[]", "{", "\"text\""}) {
    auto got = ParseEndStream(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(kErrInternal)) << bad;
  }
}

TEST(EndStreamTest, UnaryErrorsFallBackToTheHttpStatus) {
  const struct {
    std::string body;
    long status;
    std::string text;
  } cases[] = {
      {R"({"code":"not_found","message":"no such lap"})", 404, "not_found: no such lap"},
      {R"({"message":"who are you"})", 401, "unauthenticated: who are you"},
      {"<html>bad gateway</html>", 502, "unavailable: HTTP status 502"},
      {"", 418, "unknown: HTTP status 418"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseUnaryError(c.body, c.status).Message(), c.text);
}

TEST(CodeTest, CodesSurviveWrappingWithTheServersMessage) {
  const base::Error e = base::Error::Wrap(
      "lap stream", base::Error::Wrap("send", NewError(Code::kPermissionDenied, "key revoked")));
  EXPECT_EQ(e.Message(), "lap stream: send: permission_denied: key revoked");
  EXPECT_TRUE(e.Is(kErrPermissionDenied));
  EXPECT_FALSE(e.Is(kErrUnauthenticated));
  auto ce = AsConnectError(e);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->code, Code::kPermissionDenied);
  EXPECT_EQ(ce->message, "key revoked");
  EXPECT_FALSE(AsConnectError(base::Error("plain")));
  for (int i = 1; i <= 16; ++i) {
    const auto code = static_cast<Code>(i);
    EXPECT_EQ(CodeFromName(CodeName(code)), code);
  }
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "unauthenticated");
  EXPECT_EQ(CodeName(Code::kPermissionDenied), "permission_denied");
}

TEST(RedactTest, PeerMessagesNeverCarryTheCredential) {
  const Headers request = {{"Authorization", "Apikey s3cr3t-key"}};
  const base::Error echoed = NewError(Code::kUnauthenticated, "key s3cr3t-key not accepted");
  const base::Error out = internal::RedactCredentials(echoed, request);
  EXPECT_EQ(out.Message(), "unauthenticated: key [redacted] not accepted");
  EXPECT_TRUE(out.Is(kErrUnauthenticated));
  const base::Error clean = NewError(Code::kUnavailable, "busy");
  EXPECT_EQ(internal::RedactCredentials(clean, request).Message(), "unavailable: busy");
}

}  // namespace
}  // namespace stintra::connect
