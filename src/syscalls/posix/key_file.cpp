/*
 * Gives the secret key stored in a file, creating the file when it is absent. KeyFileKey opens the
 * file and reads it through ReadKey. When the file does not exist, it makes the parent folders
 * with MakeFolders and calls CreateKey, which writes a random key to a temporary file and
 * hard-links it to the final name. Because link refuses an existing name, when processes race,
 * each loser reads the winner's key instead of replacing it.
 */
#include "syscalls/posix/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/unique_fd.h"

namespace stintra::syscalls::posix {
namespace {

base::Error SystemError(std::string_view what, const std::string& path, int code) {
  return base::Errorf("{} {}: {}", what, path, ErrnoText(code));
}

// Creates every missing folder on the way to `dir` with owner-only access.
base::Status MakeFolders(const std::string& dir) {
  // The search starts at index 1 so that a leading slash yields no empty prefix, and each prefix
  // is created in turn, ending with the whole path. For "/a/b" it tries "/a" and then "/a/b";
  // EEXIST is accepted, so existing folders keep their mode.
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(SystemError("create folder", part, errno));
    }
    if (at == std::string::npos) return {};
  }
}

// The key in the opened file `path`.
base::Result<SecretKey> ReadKey(const std::string& path, const UniqueFd& fd) {
  // The buffer holds one byte more than a key, so a longer file is read as kSize + 1 bytes instead
  // of being cut to a key's length.
  std::array<std::byte, SecretKey::kSize + 1> bytes{};
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t got = read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(SystemError("read key file", path, errno));
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  auto key = SecretKey::FromBytes(std::span(bytes).first(size));
  // The raw bytes are wiped whether or not they formed a key.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!key) return base::Fail(base::Errorf("key file {} is damaged ({} bytes)", path, size));
  return std::move(*key);
}

// Retries on EINTR and continues after partial writes until every byte is written.
base::Status WriteAll(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return base::Fail(base::Error(ErrnoText(errno)));
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

// Writes a new key beside `path` and links it into place, so that no reader ever sees a
// partly written key and an existing key is never replaced.
base::Result<SecretKey> CreateKey(const std::string& path) {
  auto key = SecretKey::Random();
  if (!key) return base::Fail(std::move(key.error()));
  // mkostemp rewrites the XXXXXX in temp in place with the unique name it created.
  std::string temp = path + ".XXXXXX";
  const UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return base::Fail(SystemError("create key file", temp, errno));
  // Removes the temporary name on every return, including success, because after link the key
  // stays reachable under `path`.
  struct Unlink {
    const std::string& path;
    ~Unlink() { unlink(path.c_str()); }
  } unlink_temp{temp};
  if (auto ok = WriteAll(fd.get(), key->Bytes()); !ok) {
    return base::Fail(base::Error::Wrap("write key file " + temp, std::move(ok.error())));
  }
  // The key reaches the disk before its name becomes visible to other readers.
  if (fsync(fd.get()) != 0) return base::Fail(SystemError("write key file", temp, errno));
  // link fails with EEXIST instead of replacing an existing file, which is what keeps the first
  // key.
  if (link(temp.c_str(), path.c_str()) == 0) return key;
  if (errno != EEXIST) return base::Fail(SystemError("create key file", path, errno));
  // Another process was first: its key is the one.
  const UniqueFd theirs(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!theirs) return base::Fail(SystemError("open key file", path, errno));
  return ReadKey(path, theirs);
}

}  // namespace

base::Result<SecretKey> KeyFileKey(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd) return ReadKey(path, fd);
  // Any open failure other than a missing file is reported, and the file is left untouched.
  if (errno != ENOENT) return base::Fail(SystemError("open key file", path, errno));
  const auto slash = path.find_last_of('/');
  // No folders are made for a bare file name or for a file directly under "/".
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MakeFolders(path.substr(0, slash)); !ok) return base::Fail(std::move(ok.error()));
  }
  return CreateKey(path);
}

}  // namespace stintra::syscalls::posix
