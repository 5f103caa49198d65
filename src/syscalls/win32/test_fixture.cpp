#include <gtest/gtest.h>

#include <cstring>

#include "syscalls/testing/fixture.h"
#include "syscalls/win32/system_error.h"
#include "syscalls/win32/unique_handle.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls::testing {
namespace {

std::string LastErrorText() {
  return win32::SystemErrorText(GetLastError());
}

// The value of an environment variable the system sets for every user process.
std::string SystemVariable(const wchar_t* name) {
  wchar_t value[MAX_PATH * 4];
  const DWORD length = GetEnvironmentVariableW(name, value, std::size(value));
  if (length == 0 || length >= std::size(value)) ADD_FAILURE() << "no usable %" << name << "%";
  return win32::FromUtf16({value, length < std::size(value) ? length : 0});
}

}  // namespace

// A mapping backed by the paging file, as the simulators create theirs.
struct PublishedMapping::Impl {
  win32::UniqueHandle mapping;
  char* view = nullptr;

  ~Impl() {
    if (view != nullptr) UnmapViewOfFile(view);
  }
};

PublishedMapping::PublishedMapping(std::string name, std::string_view contents)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
  auto wide = win32::ToUtf16(name_);
  if (!wide) {
    ADD_FAILURE() << wide.error().Message();
    return;
  }
  const auto size = static_cast<unsigned long long>(contents.size());
  impl_->mapping =
      win32::UniqueHandle(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                             DWORD(size >> 32), DWORD(size), wide->c_str()));
  if (!impl_->mapping) {
    ADD_FAILURE() << "CreateFileMappingW " << name_ << ": " << LastErrorText();
    return;
  }
  impl_->view = static_cast<char*>(MapViewOfFile(impl_->mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (impl_->view == nullptr) {
    ADD_FAILURE() << "MapViewOfFile " << name_ << ": " << LastErrorText();
    return;
  }
  Write(0, contents);
}

PublishedMapping::~PublishedMapping() = default;

void PublishedMapping::Write(std::size_t offset, std::string_view bytes) {
  if (impl_->view != nullptr) std::memcpy(impl_->view + offset, bytes.data(), bytes.size());
}

std::size_t RegionSizeOfView(std::size_t size) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  return (size + page - 1) / page * page;
}

std::string SystemText(Failure failure) {
  switch (failure) {
    case Failure::kNoSuchObject:
      return win32::SystemErrorText(ERROR_FILE_NOT_FOUND);
    case Failure::kInvalidHandle:
      return win32::SystemErrorText(ERROR_INVALID_HANDLE);
    case Failure::kNoSuchProcess:
      return win32::SystemErrorText(ERROR_INVALID_PARAMETER);
  }
  return {};
}

// The system decides where a user's folders are; the tests only check that they are found.
struct IsolatedUser::Impl {};

IsolatedUser::IsolatedUser() = default;
IsolatedUser::~IsolatedUser() = default;

std::string IsolatedUser::ConfigDir() const {
  return SystemVariable(L"APPDATA");
}

std::string IsolatedUser::CacheDir() const {
  return SystemVariable(L"LOCALAPPDATA");
}

std::string IsolatedUser::DataDir() const {
  return SystemVariable(L"APPDATA");
}

}  // namespace stintra::syscalls::testing
