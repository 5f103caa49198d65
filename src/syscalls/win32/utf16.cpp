#include "syscalls/win32/utf16.h"

#include <climits>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/windows_api.h"
#include "syscalls/zero_free.h"

namespace stintra::syscalls::win32 {

base::Result<std::wstring> ToUtf16(std::string_view text) {
  if (auto ok = CheckNoZero(text); !ok) return base::Fail(std::move(ok.error()));
  if (text.empty()) return std::wstring();
  const auto fail = [&](DWORD code) {
    return base::Fail(base::Errorf("convert {:?} to UTF-16: {}", text, SystemErrorText(code)));
  };
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  const int in_length = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_length, nullptr, 0);
  if (length == 0) return fail(GetLastError());
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_length, wide.data(),
                          length) == 0) {
    return fail(GetLastError());
  }
  return wide;
}

std::string FromUtf16(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int in_length = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), in_length, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), in_length, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

}  // namespace stintra::syscalls::win32
