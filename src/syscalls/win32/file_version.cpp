#include "syscalls/file_version.h"

#include <vector>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {

base::Result<std::string> FileVersion(std::string_view path) {
  auto wide = win32::ToUtf16(path);
  if (!wide) return base::Fail(std::move(wide.error()));
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide->c_str(), &ignored);
  if (size == 0) return std::string();  // no version resource, or no such file

  std::vector<std::byte> info(size);
  if (!GetFileVersionInfoW(wide->c_str(), 0, size, info.data())) {
    return base::Fail(base::Error::WrapMessage(
        "GetFileVersionInfo failed", base::Error(win32::SystemErrorText(GetLastError()))));
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return std::string();
  }
  return fmt::format("{}.{}.{}.{}", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                     HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
}

}  // namespace stintra::syscalls
