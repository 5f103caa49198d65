#include "siminstaller/file_io.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace stintra::siminstaller {
namespace fs = std::filesystem;
namespace {

base::Error SystemError(int code) {
  return base::Error(std::error_code(code, std::generic_category()).message());
}

std::string TempNameBeside(const std::string& path) {
  std::random_device random;
  const std::uint64_t part = (std::uint64_t{random()} << 32U) | random();
  return fmt::format("{}.{:016x}.tmp", path, part);
}

// Creates `path` (never an existing file) with `content`. Once created, a failure removes it
// again; a file that was there already is left alone.
base::Status WriteExclusive(const std::string& path, std::string_view content) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!out) return base::Fail(SystemError(errno != 0 ? errno : EEXIST));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  std::error_code ec;
  if (!out) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  if (!ec) {
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
  }
  if (!ec) return {};
  std::error_code ignored;
  fs::remove(path, ignored);
  return base::Fail(base::Error(ec.message()));
}

}  // namespace

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

base::Result<std::string> ReadWholeFile(const std::string& path, std::uintmax_t maxBytes) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return base::Fail(kErrFileNotFound);
  if (ec) return base::Fail(base::Errorf("open {}: {}", path, ec.message()));
  if (fs::is_directory(status)) {
    return base::Fail(base::Error::Wrap("open " + path, SystemError(EISDIR)));
  }
  if (const auto size = fs::file_size(path, ec); !ec && size > maxBytes) {
    return base::Fail(base::Errorf("read {}: larger than {} bytes", path, maxBytes));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::Wrap("open " + path, SystemError(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::Wrap("read " + path, SystemError(EIO)));
  return std::move(content).str();
}

base::Status ReplaceFile(const std::string& path, std::string_view content) {
  const std::string temp = TempNameBeside(path);
  if (auto written = WriteExclusive(temp, content); !written) {
    return base::Fail(base::Error::Wrap("write " + temp, std::move(written.error())));
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (!ec) return {};
  std::error_code ignored;
  fs::remove(temp, ignored);
  return base::Fail(base::Errorf("rename {}: {}", temp, ec.message()));
}

base::Status KeepFirstBackup(const std::string& backupPath, std::string_view content) {
  std::error_code ec;
  if (fs::exists(backupPath, ec)) return {};
  return ReplaceFile(backupPath, content);
}

}  // namespace stintra::siminstaller
