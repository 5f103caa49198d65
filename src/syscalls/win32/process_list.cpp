#include "syscalls/process_list.h"

#include <cwchar>

#include "syscalls/process_collector.h"
#include "syscalls/win32/system_error.h"
#include "syscalls/win32/unique_handle.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {

base::Result<ProcessesByName> GetProcessesByName(const std::vector<std::string>& names) {
  const win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return base::Fail(base::Errorf("failed to create process snapshot: {}",
                                   win32::SystemErrorText(GetLastError())));
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot.get(), &entry)) {
    return base::Fail(base::Errorf("failed to retrieve process information: {}",
                                   win32::SystemErrorText(GetLastError())));
  }
  ProcessCollector collector(names);
  // Any failure of the next step, not only ERROR_NO_MORE_FILES, ends the walk.
  do {
    const std::wstring_view exe(entry.szExeFile,
                                wcsnlen(entry.szExeFile, std::size(entry.szExeFile)));
    collector.Add(win32::FromUtf16(exe), entry.th32ProcessID);
  } while (Process32NextW(snapshot.get(), &entry));
  return collector.Take();
}

}  // namespace stintra::syscalls
