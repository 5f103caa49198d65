#include "syscalls/win32/system_error.h"

#include <fmt/format.h>

#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls::win32 {

std::string SystemErrorText(std::uint32_t code) {
  wchar_t text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, static_cast<DWORD>(std::size(text)), nullptr);
  while (length > 0 &&
         (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) {
    --length;
  }
  if (length == 0) return fmt::format("Windows error {}", code);
  return FromUtf16(std::wstring_view(text, length));
}

}  // namespace stintra::syscalls::win32
