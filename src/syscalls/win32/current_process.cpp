#include "syscalls/current_process.h"

#include <malloc.h>

#include <string>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {

std::uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

base::Result<std::string> ExecutablePath() {
  // The call cuts the path to the buffer without saying how long it is, so the buffer grows
  // until the path fits with room to spare.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return base::Fail(
          base::Errorf("GetModuleFileNameW failed ({})", win32::SystemErrorText(GetLastError())));
    }
    if (length < path.size()) return win32::FromUtf16({path.data(), length});
    path.resize(path.size() * 2);
  }
}

void ConfigureHeapForLongRuns() {
  // The process heap already serves large blocks from separate mappings it gives back.
}

void ReleaseFreeHeapMemory() {
  _heapmin();
}

}  // namespace stintra::syscalls
