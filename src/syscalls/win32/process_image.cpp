#include "syscalls/process_image.h"

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/unique_handle.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {

base::Result<std::string> ProcessImagePath(std::uint32_t pid) {
  const win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return base::Fail(base::Error(win32::SystemErrorText(GetLastError())));
  wchar_t path[1024];
  DWORD size = std::size(path);
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
    return base::Fail(base::Error::Wrap("QueryFullProcessImageNameW",
                                        base::Error(win32::SystemErrorText(GetLastError()))));
  }
  return win32::FromUtf16({path, size});
}

}  // namespace stintra::syscalls
