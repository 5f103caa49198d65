#include "syscalls/user_folders.h"

#include <cwchar>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {
namespace {

base::Result<std::string> KnownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  // The path is the caller's to free, even when the call failed.
  struct Free {
    PWSTR path;
    ~Free() { CoTaskMemFree(path); }
  } free_path{path};
  if (FAILED(result)) {
    return base::Fail(base::Errorf("SHGetKnownFolderPath failed ({})",
                                   win32::SystemErrorText(static_cast<DWORD>(result))));
  }
  return win32::FromUtf16({path, std::wcslen(path)});
}

}  // namespace

base::Result<std::string> UserConfigDir() {
  return KnownFolder(FOLDERID_RoamingAppData);
}

base::Result<std::string> UserCacheDir() {
  return KnownFolder(FOLDERID_LocalAppData);
}

base::Result<std::string> UserDataDir() {
  return KnownFolder(FOLDERID_RoamingAppData);
}

}  // namespace stintra::syscalls
