#include "services/local_cache_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "services/registry.h"
#include "services/test_support.h"
#include "syscalls/posix/resource_limit_fixture.h"

namespace stintra::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Payload(std::size_t size) {
  // A JSON string literal of exactly `size` bytes.
  return "\"" + std::string(size - 2, 'x') + "\"";
}

class LocalCacheServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalCacheService> Open() {
    return std::make_unique<LocalCacheService>(path_.string(), clock_);
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(LocalCacheService& cache, const std::string& key, const std::string& payload,
           std::int64_t ttlMs = 0) {
    auto ok = cache.PutJSON({.key = key, .kind = "k", .payload = payload, .ttlMs = ttlMs});
    ASSERT_TRUE(ok) << ok.error().Message();
  }

  const testing::TempFolder folder_;
  const fs::path path_ = folder_.Path("Stintra/monitor-app/cache.jsonl");
  base::ManualClock clock_;
  std::unique_ptr<LocalCacheService> cache_ = Open();
};

TEST_F(LocalCacheServiceTest, PayloadsFrom512BytesOnAreCompressedAndReadBackTheSame) {
  for (std::size_t size : {2UL, 511UL, 512UL, 100000UL}) {
    const std::string key = fmt::format("k{}", size);
    Put(*cache_, key, Payload(size));
    auto entry = cache_->GetJSON(key);
    ASSERT_TRUE(entry) << entry.error().Message();
    EXPECT_TRUE(entry->hit);
    EXPECT_EQ(entry->payload, Payload(size));
    EXPECT_EQ(entry->encoding, size >= 512 ? "json+zstd" : "json") << size;
    EXPECT_EQ(entry->sizeBytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(entry->origin, "remote_timing");
  }
  // The same after a restart, from the file.
  cache_ = Open();
  auto entry = cache_->GetJSON("k100000");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->payload, Payload(100000));
}

TEST_F(LocalCacheServiceTest, TimeToLive) {
  Put(*cache_, "day", "1", 0);
  Put(*cache_, "never", "2", -1);
  Put(*cache_, "second", "3", 1000);
  EXPECT_EQ(Lines()[1].find("expiresAtMs"), std::string::npos) << Lines()[1];
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache_->GetJSON("second")->hit);
  EXPECT_EQ(Lines().back(), R"({"op":"delete","key":"second"})");
  EXPECT_TRUE(cache_->GetJSON("day")->hit);
  clock_.Advance(std::chrono::hours(24));
  EXPECT_FALSE(cache_->GetJSON("day")->hit);
  EXPECT_TRUE(cache_->GetJSON("never")->hit);
  EXPECT_EQ(cache_->Stats()->entries, 1);
}

TEST_F(LocalCacheServiceTest, ASecondWriteKeepsTheFirstCreationTime) {
  Put(*cache_, "k", "1");
  const auto created = cache_->GetJSON("k")->createdAtMs;
  clock_.Advance(std::chrono::seconds(5));
  Put(*cache_, "k", "2");
  cache_ = Open();
  auto entry = cache_->GetJSON("k");
  EXPECT_EQ(entry->payload, "2");
  EXPECT_EQ(entry->createdAtMs, created);
  EXPECT_EQ(entry->updatedAtMs, created + 5000);
}

TEST_F(LocalCacheServiceTest, ReplayHonoursRemovalsAndSkipsDamagedLines) {
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << R"({"key":"a","kind":"k","encoding":"json","payload":"MQ=="})"
                          "\n"
                       << R"({"op":"delete","key":"a"})"
                          "\n"
                       << R"({"key":"a","kind":"k","encoding":"json","payload":"Mg=="})"
                          "\n"
                       << "not json\n\n"
                       << R"({"kind":"no key"})"
                          "\n"
                       << R"({"key":"b","kind":"k","encoding":"json","payload":"!!"})"
                          "\n"
                       << R"({"key":"c","kind":"k","encoding":"json","payload":"Mw=="})"
                          "\n";
  cache_ = Open();
  EXPECT_EQ(cache_->GetJSON("a")->payload, "2");
  EXPECT_FALSE(cache_->GetJSON("b")->hit);
  EXPECT_EQ(cache_->GetJSON("c")->payload, "3");
  EXPECT_EQ(cache_->Stats()->entries, 2);
}

TEST_F(LocalCacheServiceTest, ACutOffLastLineDoesNotSwallowTheNextRecord) {
  Put(*cache_, "a", "1");
  Put(*cache_, "b", Payload(600));
  const std::string whole = Text();
  // A crash in the middle of the second append.
  fs::resize_file(path_, whole.size() - 20);
  cache_ = Open();
  EXPECT_FALSE(cache_->GetJSON("b")->hit);
  Put(*cache_, "c", "3");
  cache_ = Open();
  EXPECT_EQ(cache_->GetJSON("a")->payload, "1");
  EXPECT_EQ(cache_->GetJSON("c")->payload, "3");
}

// A write the disk cuts short (a full disk: part of the line reaches the file) or refuses leaves
// the file with whole lines only: the next record is kept, and so is everything after a restart.
TEST_F(LocalCacheServiceTest, AWriteCutShortLosesOnlyItsOwnRecord) {
  for (const std::size_t partial : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(::testing::Message() << "bytes of the failed record written: " << partial);
    ASSERT_TRUE(cache_->Clear());
    Put(*cache_, "a", "1");
    {
      const syscalls::testing::ScopedResourceLimit full(RLIMIT_FSIZE, Text().size() + partial);
      ASSERT_TRUE(full.Ok());
      EXPECT_FALSE(cache_->PutJSON({.key = "b", .kind = "k", .payload = Payload(300)}));
    }
    EXPECT_EQ(cache_->GetJSON("b")->payload, Payload(300)) << "kept in memory for this run";
    EXPECT_EQ(Text().back(), '\n');
    Put(*cache_, "c", "3");
    cache_ = Open();
    EXPECT_EQ(cache_->GetJSON("a")->payload, "1");
    EXPECT_EQ(cache_->GetJSON("c")->payload, "3");
  }
}

// Clear that can neither replace the file nor open it again (something else took its place)
// does not leave the cache unable to write for the rest of the run.
TEST_F(LocalCacheServiceTest, AFailedClearDoesNotStopLaterWrites) {
  Put(*cache_, "a", "1");
  fs::remove(path_);
  fs::create_directory(path_);
  std::ofstream(path_ / "in-the-way") << "x";
  EXPECT_FALSE(cache_->Clear());
  fs::remove_all(path_);
  Put(*cache_, "b", "2");
  cache_ = Open();
  EXPECT_EQ(cache_->GetJSON("b")->payload, "2");
}

TEST_F(LocalCacheServiceTest, AFlippedByteInACompressedFrameFailsOnlyThatKey) {
  Put(*cache_, "z", Payload(4096));
  Put(*cache_, "plain", "1");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto record = DecodeCacheLine(lines[0]);
  ASSERT_TRUE(record);
  for (std::size_t i = 0; i < 4; ++i) {
    record->payload[i] = static_cast<char>(record->payload[i] ^ 0x5a);
  }
  std::ofstream(path_) << EncodeCacheLine(*record) << "\n" << lines[1] << "\n";
  cache_ = Open();
  auto broken = cache_->GetJSON("z");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("decompress cache payload: "))
      << broken.error().Message();
  EXPECT_EQ(cache_->GetJSON("plain")->payload, "1");
}

TEST(CacheLineTest, KeysKeepTheirOrderAndEmptyFieldsAreLeftOut) {
  EXPECT_EQ(EncodeCacheLine({.op = "delete", .key = "k"}), R"({"op":"delete","key":"k"})");
  EXPECT_EQ(EncodeCacheLine({.key = "k",
                             .kind = "x",
                             .origin = "o",
                             .encoding = "json",
                             .payload = "1",
                             .createdAtMs = 5,
                             .expiresAtMs = 7,
                             .sizeBytes = 1}),
            R"({"key":"k","kind":"x","origin":"o","encoding":"json","payload":"MQ==",)"
            R"("createdAtMs":5,"expiresAtMs":7,"sizeBytes":1})");
  // Text that needs escaping reads back as it was.
  const CacheDiskRecord awkward{.key = "a \"quoted\" \\ key\n", .kind = "k\u00e9\x01"};
  const CacheDiskRecord decoded =
      DecodeCacheLine(EncodeCacheLine(awkward)).value_or(CacheDiskRecord{.key = "not decoded"});
  EXPECT_EQ(decoded.key, awkward.key);
  EXPECT_EQ(decoded.kind, awkward.kind);
}

TEST_F(LocalCacheServiceTest, KeysAndKindsAreRequired) {
  for (const char* key : {"", "   "}) {
    auto put = cache_->PutJSON({.key = key, .kind = "k", .payload = "1"});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(), "cache key is required");
    auto get = cache_->GetJSON(key);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().Message(), "cache key is required");
  }
  auto put = cache_->PutJSON({.key = "k", .kind = " ", .payload = "1"});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "cache kind is required");
}

TEST_F(LocalCacheServiceTest, DeleteExpiredCompactsTheFile) {
  for (int i = 0; i < 10; ++i) {
    Put(*cache_, "same", std::to_string(i));
  }
  Put(*cache_, "brief", "1", 10);
  clock_.Advance(std::chrono::milliseconds(10));
  auto stats = cache_->DeleteExpired();
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->entries, 1);
  EXPECT_EQ(stats->path, path_.string());
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  Put(*cache_, "after", "2");  // appends still reach the rewritten file
  cache_ = Open();
  EXPECT_EQ(cache_->GetJSON("same")->payload, "9");
  EXPECT_EQ(cache_->GetJSON("after")->payload, "2");
}

TEST_F(LocalCacheServiceTest, MaintainCompactsOnlyAFileThatGrewWellPastItsEntries) {
  const std::string big = Payload(300);  // stored uncompressed: each line is a bit longer
  cache_ = std::make_unique<LocalCacheService>(path_.string(), clock_, /*compactFloorBytes=*/6000);
  for (int i = 0; i < 10; ++i) {
    Put(*cache_, "k", big);
  }
  ASSERT_TRUE(cache_->Maintain());
  EXPECT_EQ(Lines().size(), 10u);  // below twice the live line plus the floor
  for (int i = 0; i < 10; ++i) {
    Put(*cache_, "k", big);
  }
  ASSERT_TRUE(cache_->Maintain());
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(cache_->GetJSON("k")->payload, big);
  // Expired entries leave memory on the same schedule.
  Put(*cache_, "brief", "1", 5);
  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(cache_->Maintain());
  EXPECT_EQ(cache_->Stats()->entries, 1);
}

// Payloads are read from their lines in the file: every write, overwrite, removal and
// compaction must leave each entry pointing at its own line, in this run and the next.
TEST_F(LocalCacheServiceTest, EveryEntryReadsItsOwnLineThroughWritesAndCompactions) {
  std::map<std::string, std::string> expected;
  const auto put = [&](const std::string& key, std::size_t size, std::int64_t ttlMs = 0) {
    Put(*cache_, key, Payload(size), ttlMs);
    expected[key] = Payload(size);
  };
  const auto checkAll = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [key, payload] : expected) {
      auto entry = cache_->GetJSON(key);
      ASSERT_TRUE(entry) << key << ": " << entry.error().Message();
      EXPECT_EQ(entry->payload, payload) << key;
    }
  };
  for (int i = 0; i < 6; ++i)
    put(fmt::format("k{}", i), 100 + 700 * static_cast<std::size_t>(i));
  put("k2", 3000);  // overwritten: the newer line counts
  put("brief", 900, 5);
  checkAll("after writing");
  clock_.Advance(std::chrono::milliseconds(5));
  expected.erase("brief");
  ASSERT_FALSE(cache_->GetJSON("brief")->hit);  // expired: a removal line follows
  ASSERT_TRUE(cache_->DeleteExpired());
  EXPECT_EQ(Lines().size(), expected.size()) << "compacted";
  checkAll("after compaction");
  put("k6", 5000);
  put("k0", 40);
  checkAll("after more writes");
  cache_ = Open();
  checkAll("after a restart");
}

TEST_F(LocalCacheServiceTest, ClearEmptiesTheFileAndFilesAreOwnerOnly) {
  Put(*cache_, "k", "1");
  ASSERT_TRUE(cache_->Clear());
  EXPECT_EQ(Text(), "");
  EXPECT_FALSE(cache_->GetJSON("k")->hit);
  Put(*cache_, "k2", "2");
  struct stat file {};
  struct stat dir {};
  ASSERT_EQ(stat(path_.c_str(), &file), 0);
  ASSERT_EQ(stat(path_.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(LocalCacheServiceTest, BoundOperations) {
  Registry registry;
  ASSERT_TRUE(RegisterLocalCacheService(registry, *cache_));
  auto put = registry.Call(
      "LocalCacheService", "PutJSON",
      json::array({json{{"key", "k"}, {"kind", "x"}, {"payload", "{}"}, {"ttlMs", -1}}}));
  ASSERT_TRUE(put) << put.error().Message();
  auto got = registry.Call("LocalCacheService", "GetJSON", json::array({"k"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["hit"], true);
  EXPECT_EQ((*got)["payload"], "{}");
  EXPECT_EQ((*got)["expiresAtMs"], 0);
  auto bad = registry.Call("LocalCacheService", "PutJSON",
                           json::array({json{{"key", "k"}, {"ttlMs", "soon"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "LocalCacheService.PutJSON: ttlMs must be an integer");
}

}  // namespace
}  // namespace stintra::services
