// Where no Secret Service runs (as on this headless machine), the key lives in a file that only
// the user may read, and one warning line says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "syscalls/data_protection.h"
#include "syscalls/posix/session_bus_fixture.h"
#include "syscalls/testing/fixture.h"

namespace stintra::syscalls {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The key file is "Stintra/data-protection.key" under the isolated user's config folder, and log_
// captures log lines so the warning can be checked.
class KeyFileTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return fs::path(user_.ConfigDir()) / "Stintra"; }
  fs::path KeyFile() const { return Folder() / "data-protection.key"; }

  // Keeps the permission bits plus setuid, setgid and sticky (mask 07777), and fails the test if
  // stat fails.
  static unsigned Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testing::IsolatedUser user_;
  base::log::Capture log_;
};

// No config folder exists before the first Protect. Two Protects must leave one 32-byte key file
// at mode 0600, both folders at 0700, and exactly one warning naming the path, since the key is
// looked up once per protector.
TEST_F(KeyFileTest, IsMadeOnFirstUseForTheUserAlone) {
  const DataProtector protector;
  ASSERT_FALSE(fs::exists(user_.ConfigDir()));
  ASSERT_TRUE(protector.Protect("one"));
  ASSERT_TRUE(protector.Protect("two"));

  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(user_.ConfigDir()), 0700u);
  EXPECT_THAT(log_.Matching("Secret Service"),
              ElementsAre(HasSubstr("WARN no Secret Service: the data protection key is kept in "
                                    "a file only this user may read path=" +
                                    KeyFile().string())));
}

// A desktop session without a keyring: the bus answers, but nobody owns the Secret Service name.
TEST_F(KeyFileTest, IsAlsoUsedWhereTheSessionBusHasNoSecretService) {
  // The bus is started under the parent of the user's config folder. The warning's reason must
  // name org.freedesktop.secrets, the name nobody owns.
  const testing::EmptySessionBus bus(fs::path(user_.ConfigDir()).parent_path());
  const DataProtector protector;
  auto blob = protector.Protect("tokens");
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(protector.Unprotect(*blob).value_or(""), "tokens");
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_THAT(log_.Matching("Secret Service"), ElementsAre(HasSubstr("org.freedesktop.secrets")));
}

// Unprotect checks the blob's format before any key lookup, so "not ours" fails without creating a
// key file or logging anything.
TEST_F(KeyFileTest, ABlobThatIsNotOursMakesNoKey) {
  const DataProtector protector;
  EXPECT_FALSE(protector.Unprotect("not ours"));
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// After the key file is removed, the second protector makes a new key, and the old blob fails with
// the damaged-or-another-key message.
TEST_F(KeyFileTest, ANewKeyCannotOpenWhatTheOldOneProtected) {
  auto blob = DataProtector().Protect("tokens");
  ASSERT_TRUE(blob) << blob.error().Message();
  fs::remove(KeyFile());
  auto opened = DataProtector().Unprotect(*blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "CryptUnprotectData: protected data damaged, or protected under another key");
}

// A 5-byte key file is reported with its size, wrapped first in "data protection key" and then in
// "CryptProtectData", and it is left as it is rather than replaced.
TEST_F(KeyFileTest, ADamagedKeyFileIsAnErrorNotANewKey) {
  fs::create_directories(Folder());
  std::ofstream(KeyFile()) << "short";
  auto blob = DataProtector().Protect("tokens");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().Message(), "CryptProtectData: data protection key: key file " +
                                        KeyFile().string() + " is damaged (5 bytes)");
  EXPECT_EQ(fs::file_size(KeyFile()), 5u);
}

// Blobs begin with "STDP", and byte 4 holds a version, so setting it to 2 yields "unknown version
// 2". "STDQ" is an unknown format, while "STDP" alone or a 32-byte prefix of a real blob counts as
// truncated.
TEST(ProtectedBlobTest, FormatProblemsAreNamed) {
  const testing::IsolatedUser user;
  const DataProtector protector;
  auto blob = protector.Protect("tokens");
  ASSERT_TRUE(blob) << blob.error().Message();
  std::string newer = *blob;
  newer[4] = 2;

  struct Case {
    std::string blob;
    const char* message;
  };
  const Case cases[] = {
      {"", "CryptUnprotectData: not data protected by this program (unknown format)"},
      {"STDQ", "CryptUnprotectData: not data protected by this program (unknown format)"},
      {"STDP", "CryptUnprotectData: protected data truncated (4 bytes)"},
      {blob->substr(0, 32), "CryptUnprotectData: protected data truncated (32 bytes)"},
      {newer, "CryptUnprotectData: protected data of unknown version 2"},
  };
  for (const Case& c : cases) {
    auto opened = protector.Unprotect(c.blob);
    ASSERT_FALSE(opened) << c.message;
    EXPECT_EQ(opened.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace stintra::syscalls
