#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/scoped_env.h"
#include "syscalls/posix/shm_fixture.h"
#include "syscalls/testing/fixture.h"

namespace stintra::syscalls::testing {

struct PublishedMapping::Impl {
  Impl(std::string name, std::string_view contents) : object(std::move(name), contents) {}

  ShmObject object;
};

PublishedMapping::PublishedMapping(std::string name, std::string_view contents)
    : name_(name), impl_(std::make_unique<Impl>(std::move(name), contents)) {}

PublishedMapping::~PublishedMapping() = default;

void PublishedMapping::Write(std::size_t offset, std::string_view bytes) {
  impl_->object.Write(offset, bytes);
}

std::size_t RegionSizeOfView(std::size_t size) {
  return size;
}

std::string SystemText(Failure failure) {
  switch (failure) {
    case Failure::kNoSuchObject:
    case Failure::kNoSuchProcess:
      return posix::ErrnoText(ENOENT);
    case Failure::kInvalidHandle:
      return posix::ErrnoText(EBADF);
  }
  return {};
}

// Fresh XDG folders, and no session bus, so that no Secret Service is found: the data
// protection key then goes to a key file in the fresh configuration folder.
struct IsolatedUser::Impl {
  static std::filesystem::path MakeRoot() {
    std::string dir = (std::filesystem::temp_directory_path() / "stintra-user-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << posix::ErrnoText(errno);
    return dir;
  }

  ~Impl() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path root = MakeRoot();
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (root / "cache").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  ScopedEnv display{"DISPLAY", std::nullopt};
};

IsolatedUser::IsolatedUser() : impl_(std::make_unique<Impl>()) {}
IsolatedUser::~IsolatedUser() = default;

std::string IsolatedUser::ConfigDir() const {
  return (impl_->root / "config").string();
}

std::string IsolatedUser::CacheDir() const {
  return (impl_->root / "cache").string();
}

std::string IsolatedUser::DataDir() const {
  return (impl_->root / "data").string();
}

}  // namespace stintra::syscalls::testing
