#include "syscalls/registry.h"

#include <cwchar>
#include <memory>
#include <type_traits>
#include <utility>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {
namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

HKEY ToKey(Handle key) {
  return reinterpret_cast<HKEY>(key);
}

// Registry calls return their error code instead of setting the thread's last error.
base::Error SystemError(LSTATUS status) {
  return base::Error(win32::SystemErrorText(static_cast<DWORD>(status)));
}

}  // namespace

base::Result<UserRegistryKey> UserRegistryKey::Open(std::string_view path) {
  auto wide = win32::ToUtf16(path);
  if (!wide) return base::Fail(std::move(wide.error()));
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return base::Fail(SystemError(status));
  return UserRegistryKey(reinterpret_cast<Handle>(key));
}

UserRegistryKey::UserRegistryKey(UserRegistryKey&& other) noexcept
    : key_(std::exchange(other.key_, 0)) {}

UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&& other) noexcept {
  if (this != &other) {
    if (key_ != 0) RegCloseKey(ToKey(key_));
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

UserRegistryKey::~UserRegistryKey() {
  if (key_ != 0) RegCloseKey(ToKey(key_));
}

base::Result<std::string> UserRegistryKey::ReadString(std::string_view name) const {
  auto wide = win32::ToUtf16(name);
  if (!wide) return base::Fail(std::move(wide.error()));
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  LSTATUS status =
      RegGetValueW(ToKey(key_), nullptr, wide->c_str(), kFlags, nullptr, nullptr, &size);
  std::wstring value;
  // The value may grow between asking for its size and reading it.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status =
        RegGetValueW(ToKey(key_), nullptr, wide->c_str(), kFlags, nullptr, value.data(), &size);
    if (status == ERROR_SUCCESS) {
      return win32::FromUtf16({value.data(), wcsnlen(value.data(), size / sizeof(wchar_t))});
    }
  }
  return base::Fail(SystemError(status));
}

base::Status WriteUserRegistryString(std::string_view path, std::string_view name,
                                     std::string_view value) {
  auto wide_path = win32::ToUtf16(path);
  if (!wide_path) return base::Fail(std::move(wide_path.error()));
  auto wide_name = win32::ToUtf16(name);
  if (!wide_name) return base::Fail(std::move(wide_name.error()));
  auto wide_value = win32::ToUtf16(value);
  if (!wide_value) return base::Fail(std::move(wide_value.error()));

  HKEY created = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, wide_path->c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) return base::Fail(SystemError(status));
  const UniqueKey key(created);
  const auto bytes = static_cast<DWORD>((wide_value->size() + 1) * sizeof(wchar_t));
  status = RegSetValueExW(key.get(), wide_name->c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wide_value->c_str()), bytes);
  if (status != ERROR_SUCCESS) return base::Fail(SystemError(status));
  return {};
}

base::Status DeleteUserRegistryKey(std::string_view path) {
  auto wide = win32::ToUtf16(path);
  if (!wide) return base::Fail(std::move(wide.error()));
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, wide->c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return base::Fail(SystemError(status));
  }
  return {};
}

}  // namespace stintra::syscalls
