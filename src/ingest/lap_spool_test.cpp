// LapSpool and LapSpools on small files in a folder of the test's own.

#include "ingest/lap_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include "base/log.h"
#include "ingest/lap_spools.h"
#include "ingest/testing/records.h"
#include "syscalls/posix/resource_limit_fixture.h"

namespace stintra::ingest {
namespace {

namespace fs = std::filesystem;

class LapSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("lap-spool-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<LapSpool> Open(std::size_t cap = kLapSpoolCapBytes) {
    auto spool = LapSpool::Open(dir_.string(), "Srv", cap);
    EXPECT_TRUE(spool) << spool.error().Message();
    return spool ? std::move(*spool) : nullptr;
  }

  // A spool of "Srv" holding laps 1..n of driver 7.
  void Fill(int n) {
    auto spool = Open();
    for (int lap = 1; lap <= n; ++lap)
      ASSERT_TRUE(spool->Append(*testing::Lap(7, lap)));
  }

  fs::path File() const { return dir_ / LapSpool::FileName("Srv"); }

  std::string Bytes() const {
    std::ifstream in(File(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void SetBytes(const std::string& bytes) const {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::vector<int> LapNumbers(const std::vector<LapSpool::Lap>& laps) {
    std::vector<int> out;
    for (const auto& lap : laps)
      out.push_back(static_cast<int>(lap.frame->lap_number()));
    return out;
  }

  base::log::Capture capture_;
  fs::path dir_;
};

TEST_F(LapSpoolTest, FileNameIsTheSha256OfTheServerNameInHex) {
  EXPECT_EQ(LapSpool::FileName("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.laps");
  // Whatever the name holds, the file stays in the spool's folder and names differ.
  for (const char* name : {"../../etc/passwd", "a/b", "C:\\x", "", "Ünïcødé server"}) {
    const std::string file = LapSpool::FileName(name);
    EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), 64u) << name;
    EXPECT_EQ(file.size(), 69u) << name;
  }
  EXPECT_NE(LapSpool::FileName("Srv"), LapSpool::FileName("srv"));
}

// A lap whose write is cut short (part of it reaches the file) or fails outright must leave the
// file as the spool knows it: later laps read back after a restart, and an acknowledgement
// rewrites the right records.
TEST_F(LapSpoolTest, AFailedAppendLeavesNothingBehindForLaterLaps) {
  // Laps of one driver encode to records of one size: none, its header, or all but its last
  // byte of the next record reach the file.
  for (const int part : {0, 1, 2}) {
    fs::remove(File());
    {
      auto spool = Open();
      ASSERT_TRUE(spool->Append(*testing::Lap(7, 1)));
      const std::size_t record = spool->Bytes();
      const std::size_t partial = part == 0 ? 0 : part == 1 ? 16 : record - 1;
      SCOPED_TRACE(::testing::Message()
                   << "bytes of the failed lap that reach the file: " << partial);
      {
        const syscalls::testing::ScopedResourceLimit limit(RLIMIT_FSIZE, spool->Bytes() + partial);
        ASSERT_TRUE(limit.Ok());
        EXPECT_FALSE(spool->Append(*testing::Lap(7, 2)));
      }
      EXPECT_EQ(fs::file_size(File()), spool->Bytes());
      ASSERT_TRUE(spool->Append(*testing::Lap(7, 3)));
      ASSERT_TRUE(spool->Append(*testing::Lap(7, 4)));
      const auto first = spool->TakeReplay();
      EXPECT_TRUE(first.empty());
    }
    {
      auto spool = Open();
      const auto laps = spool->TakeReplay();
      EXPECT_EQ(LapNumbers(laps), (std::vector<int>{1, 3, 4}));
      ASSERT_EQ(laps.size(), 3U);
      const std::vector<std::uint64_t> acked = {laps[0].id};
      ASSERT_TRUE(spool->Acknowledge(acked));
    }
    auto spool = Open();
    EXPECT_EQ(LapNumbers(spool->TakeReplay()), (std::vector<int>{3, 4}));
    EXPECT_TRUE(capture_.Matching("torn or corrupt").empty());
  }
}

TEST_F(LapSpoolTest, KeepsLapsAcrossReopeningUntilAcknowledged) {
  {
    auto spool = Open();
    for (int lap = 1; lap <= 3; ++lap) {
      auto id = spool->Append(*testing::Lap(7, lap));
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, static_cast<std::uint64_t>(lap));
    }
    EXPECT_EQ(spool->Pending(), 3u);
    EXPECT_TRUE(spool->TakeReplay().empty()) << "a new spool has nothing to replay";
  }
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto reopened = Open();
  auto replay = reopened->TakeReplay();
  EXPECT_EQ(LapNumbers(replay), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(replay[1].frame->lap_time_ms(), testing::Lap(7, 2)->lap_time_ms());
  EXPECT_TRUE(reopened->TakeReplay().empty()) << "replayed once";

  const std::vector<std::uint64_t> firstTwo{replay[0].id, replay[1].id, 999};
  ASSERT_TRUE(reopened->Acknowledge(firstTwo));
  auto next = reopened->Append(*testing::Lap(7, 4));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4u) << "ids go on rising after a compaction";
  reopened.reset();

  auto third = Open();
  replay = third->TakeReplay();
  EXPECT_EQ(LapNumbers(replay), (std::vector<int>{3, 4}));
  const std::vector<std::uint64_t> all{replay[0].id, replay[1].id};
  ASSERT_TRUE(third->Acknowledge(all));
  EXPECT_EQ(third->Pending(), 0u);
  EXPECT_EQ(fs::file_size(File()), 0u);
  EXPECT_TRUE(capture_.Matching("lap spool").empty()) << capture_.Lines().front();
}

// A lap the service refuses for good leaves the spool for the rejected file beside it, in the
// spool's own format (so the same reader can show it), and the laps around it stay to be sent.
TEST_F(LapSpoolTest, ALapSetAsideMovesToTheRejectedFileAndTheOthersStay) {
  Fill(3);
  auto spool = Open();
  const auto replay = spool->TakeReplay();
  ASSERT_EQ(replay.size(), 3u);
  ASSERT_TRUE(spool->SetAside(replay[1].id));
  ASSERT_TRUE(spool->SetAside(999)) << "an id the spool does not hold is no fault";
  EXPECT_EQ(spool->Pending(), 2u);
  spool.reset();

  EXPECT_EQ(LapNumbers(Open()->TakeReplay()), (std::vector<int>{1, 3}));
  const fs::path rejected = File().string() + std::string(LapSpool::kRejectedSuffix);
  const fs::path rejectedDir = dir_ / "rejected";
  fs::create_directories(rejectedDir);
  fs::copy_file(rejected, rejectedDir / LapSpool::FileName("Srv"));
  auto asSpool = LapSpool::Open(rejectedDir.string(), "Srv");
  ASSERT_TRUE(asSpool);
  EXPECT_EQ(LapNumbers((*asSpool)->TakeReplay()), (std::vector<int>{2}));
  EXPECT_EQ(fs::status(rejected).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Emptied, the spool goes at the next start, but its name stays beside the refused laps.
  auto last = Open();
  const auto rest = last->TakeReplay();
  const std::vector<std::uint64_t> ids{rest[0].id, rest[1].id};
  ASSERT_TRUE(last->Acknowledge(ids));
  last.reset();
  EXPECT_TRUE(LapSpools::Recover(dir_.string()).empty());
  EXPECT_TRUE(fs::exists(rejected));
  EXPECT_TRUE(fs::exists(File().string() + std::string(LapSpool::kNameSuffix)));
}

TEST_F(LapSpoolTest, DropsATornOrCorruptTailWithOneWarning) {
  constexpr std::size_t kHeader = 16;
  struct Case {
    const char* name;
    std::function<void(std::string&, std::size_t recordSize)> damage;
    std::vector<int> kept;
  };
  const std::vector<Case> cases{
      {"record cut short", [](std::string& b, std::size_t) { b.resize(b.size() - 5); }, {1, 2}},
      {"header cut short",
       [](std::string& b, std::size_t) { b += std::string(7, '\x01'); },
       {1, 2, 3}},
      {"flipped payload byte in the last record",
       [](std::string& b, std::size_t) { b[b.size() - 3] ^= 0x20; },
       {1, 2}},
      {"flipped checksum byte in the first record",
       [](std::string& b, std::size_t) { b[5] ^= 0x01; },
       {}},
      {"flipped id byte in the second record",
       [](std::string& b, std::size_t size) { b[size + 8] ^= 0x04; },
       {1}},
      {"absurd length in the second record",
       [](std::string& b, std::size_t size) { b[size + 3] = '\x7f'; },
       {1}},
      {"garbage after the records",
       [](std::string& b, std::size_t) { b += std::string(40, '\xff'); },
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    capture_.Clear();
    ASSERT_NO_FATAL_FAILURE(Fill(3));
    std::string bytes = Bytes();
    const std::size_t recordSize = bytes.size() / 3;  // equal laps encode to equal sizes
    ASSERT_GT(recordSize, kHeader);
    c.damage(bytes, recordSize);
    SetBytes(bytes);

    auto spool = Open();
    EXPECT_EQ(LapNumbers(spool->TakeReplay()), c.kept);
    EXPECT_EQ(capture_.Matching("lap spool: skipped a torn or corrupt tail").size(), 1u);
    EXPECT_EQ(fs::file_size(File()), c.kept.size() * recordSize) << "the file is cut";
    ASSERT_TRUE(spool->Append(*testing::Lap(7, 10)));
    spool.reset();

    auto again = Open();
    auto expected = c.kept;
    expected.push_back(10);
    EXPECT_EQ(LapNumbers(again->TakeReplay()), expected);
    EXPECT_EQ(capture_.Matching("lap spool: skipped").size(), 1u) << "nothing left to skip";
  }
}

TEST_F(LapSpoolTest, FullSpoolDropsTheOldestAndCountsThem) {
  ASSERT_NO_FATAL_FAILURE(Fill(1));
  const std::size_t recordSize = Bytes().size();
  fs::remove(File());

  auto spool = Open(3 * recordSize);
  for (int lap = 1; lap <= 5; ++lap)
    ASSERT_TRUE(spool->Append(*testing::Lap(7, lap)));
  EXPECT_EQ(spool->Dropped(), 2u);
  EXPECT_EQ(spool->Pending(), 3u);
  EXPECT_EQ(spool->Bytes(), 3 * recordSize);
  const auto warnings = capture_.Matching("lap spool full: dropped the oldest laps");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings.back().find("dropped_total=2"), std::string::npos) << warnings.back();
  spool.reset();

  EXPECT_EQ(LapNumbers(Open(3 * recordSize)->TakeReplay()), (std::vector<int>{3, 4, 5}));
  EXPECT_FALSE(
      LapSpool::Open(dir_.string(), "Srv", recordSize - 1).value()->Append(*testing::Lap(7, 6)))
      << "a lap larger than the cap is refused";
}

TEST_F(LapSpoolTest, SpoolsReplayEachServerNameOnceAndAcknowledgeWhatWasConfirmed) {
  const std::string folder = (dir_ / "spool").string();
  {
    LapSpools spools(folder);
    EXPECT_TRUE(spools.Select("A").empty());
    (void)spools.Keep(testing::Lap(1, 1));
    (void)spools.Keep(testing::Lap(1, 2));
    EXPECT_TRUE(spools.Select("B").empty());
    (void)spools.Keep(testing::Lap(2, 1));
  }
  {
    LapSpools spools(folder);
    auto a = spools.Select("A");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].frame->lap_number(), 1u);
    EXPECT_EQ(a[1].frame->lap_number(), 2u);
    EXPECT_EQ(spools.Select("B").size(), 1u);
    EXPECT_TRUE(spools.Select("A").empty()) << "a server name's laps are handed back once";

    const SpooledLap kept = spools.Keep(testing::Lap(1, 3));
    ASSERT_TRUE(kept.spool);
    EXPECT_EQ(kept.spool, a[0].spool) << "kept in the current server name's spool";
    LapSpools::Acknowledge(std::vector<SpooledLap>{a[0], kept});
    EXPECT_EQ(kept.spool->Pending(), 1u);
  }
  LapSpools later(folder);
  auto left = later.Select("A");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].frame->lap_number(), 2u);
}

TEST_F(LapSpoolTest, ASpoolHasOneOwnerAtATime) {
  auto first = Open();
  auto second = LapSpool::Open(dir_.string(), "Srv");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("in use by another sender"), std::string::npos)
      << second.error().Message();
  EXPECT_TRUE(LapSpool::Open(dir_.string(), "Other")) << "other server names are not held";

  // A sender that finds its server name's spool held keeps that name's laps in memory.
  LapSpools spools(dir_.string());
  EXPECT_TRUE(spools.Select("Srv").empty());
  EXPECT_FALSE(spools.Keep(testing::Lap(1, 1)).spool);
  EXPECT_EQ(capture_.Matching("lap spool off for this server").size(), 1u);

  first.reset();
  EXPECT_TRUE(Open()) << "released with its owner";
}

// A second sender of one server name (a simulator restarted while the old sender still delivers)
// keeps its laps in memory while the first holds the spool, and takes the spool over once the
// first lets go: the laps the first left come back to be sent first, and later laps are on disk.
TEST_F(LapSpoolTest, ASecondSenderOfANameTakesTheSpoolOverOnceTheFirstLetsGo) {
  auto first = std::make_unique<LapSpools>(dir_.string());
  first->Select("Srv");
  ASSERT_TRUE(first->Keep(testing::Lap(7, 1)).spool);
  LapSpools second(dir_.string());
  EXPECT_TRUE(second.Select("Srv").empty());
  EXPECT_EQ(second.Current(), nullptr);
  EXPECT_TRUE(second.TakeOverIfFreed().empty()) << "the first still holds it";
  second.Select("Other");
  second.Select("Srv");  // back to the name, still held: still waiting for it
  first.reset();
  const auto left = second.TakeOverIfFreed();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].frame->lap_number(), 1);
  EXPECT_NE(second.Current(), nullptr);
  EXPECT_TRUE(second.TakeOverIfFreed().empty()) << "taken once";
  ASSERT_TRUE(second.Keep(testing::Lap(7, 2)).spool);
  EXPECT_EQ(second.Current()->Pending(), 2u);
}

TEST_F(LapSpoolTest, SpoolsWithoutAFolderKeepLapsInMemoryAndSayItOnce) {
  std::ofstream(dir_ / "plain-file") << "x";
  LapSpools spools((dir_ / "plain-file" / "spool").string());
  EXPECT_TRUE(spools.Select("A").empty());
  EXPECT_TRUE(spools.Select("B").empty());
  const SpooledLap lap = spools.Keep(testing::Lap(1, 1));
  EXPECT_FALSE(lap.spool);
  ASSERT_TRUE(lap.frame);
  EXPECT_EQ(capture_.Matching("lap spool off").size(), 1u);

  LapSpools none("");
  EXPECT_TRUE(none.Select("A").empty());
  EXPECT_FALSE(none.Keep(testing::Lap(1, 1)).spool);
  EXPECT_EQ(capture_.Matching("lap spool off").size(), 1u) << "no folder asked for, no warning";
}

// At start the folder is tidied and every spool with laps whose server name is known is named,
// whatever names this run will see.
TEST_F(LapSpoolTest, RecoverNamesSpoolsWithLapsAndRemovesWhatIsLeftOver) {
  const std::string folder = (dir_ / "spool").string();
  const auto file = [&](std::string_view server, std::string_view suffix = "") {
    return fs::path(folder) / (LapSpool::FileName(server) + std::string(suffix));
  };
  {
    LapSpools spools(folder);
    spools.Select("ir:1001");  // a lap never confirmed
    spools.Keep(testing::Lap(1, 1));
    spools.Select("ir:1002");  // every lap confirmed
    const SpooledLap confirmed = spools.Keep(testing::Lap(1, 2));
    LapSpools::Acknowledge(std::span(&confirmed, 1));
    spools.Select("ir:1003");  // a rewrite cut short by a crash
    spools.Keep(testing::Lap(2, 1));
  }
  std::ofstream(file("ir:1003", ".tmp")) << "half";
  // A spool of an older version, without its name: left for when the name is seen again.
  std::ofstream(file("old", "")) << "laps";
  std::ofstream(file("stray", ".lock")) << "";
  // A name file that does not match the file it sits beside is not trusted.
  {
    LapSpools spools(folder);
    spools.Select("other");
    spools.Keep(testing::Lap(3, 1));
  }
  std::ofstream(file("other", ".name"), std::ios::trunc) << "ir:1001";
  // A spool open in another sender (or copy) stays as it is.
  auto held = LapSpool::Open(folder, "held");
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Append(*testing::Lap(4, 1)));

  auto names = LapSpools::Recover(folder);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"ir:1001", "ir:1003"}));
  EXPECT_FALSE(fs::exists(file("ir:1002"))) << "an emptied spool goes";
  EXPECT_FALSE(fs::exists(file("ir:1002", ".name")));
  EXPECT_FALSE(fs::exists(file("ir:1002", ".lock")));
  EXPECT_FALSE(fs::exists(file("ir:1003", ".tmp"))) << "the leftover of a rewrite goes";
  EXPECT_TRUE(fs::exists(file("ir:1003")));
  EXPECT_TRUE(fs::exists(file("old"))) << "laps of an unknown server stay";
  EXPECT_FALSE(fs::exists(file("stray", ".lock")));
  EXPECT_TRUE(fs::exists(file("other")));
  EXPECT_TRUE(fs::exists(file("held")));

  // The named spools hand their laps to whoever selects the name.
  LapSpools spools(folder);
  const auto replay = spools.Select("ir:1001");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].frame->lap_number(), 1);
  EXPECT_TRUE(LapSpools::Recover((dir_ / "missing").string()).empty());
}

}  // namespace
}  // namespace stintra::ingest
