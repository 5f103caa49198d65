#include "syscalls/computer_name.h"

#include <string>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {

base::Result<std::string> ComputerName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);  // asks for the size
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return base::Fail(
        base::Errorf("GetComputerNameExW failed ({})", win32::SystemErrorText(GetLastError())));
  }
  return win32::FromUtf16({name.data(), size});
}

}  // namespace stintra::syscalls
