// The user's profile folders are private to the user by their inherited access rules, so new
// folders and files take those rules as they are.

#include "syscalls/private_files.h"

#include <algorithm>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/unique_handle.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {
namespace {

base::Error SystemError(std::string_view what, const std::string& path, DWORD code) {
  return base::Errorf("{} {}: {}", what, path, win32::SystemErrorText(code));
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

base::Status CreatePrivateFolders(const std::string& dir) {
  if (dir.empty()) return base::Fail("create folder: empty path");
  for (std::size_t at = 0; at <= dir.size(); ++at) {
    if (at != dir.size() && !IsSeparator(dir[at])) continue;
    const std::string part = dir.substr(0, at);
    // Skip drive roots ("C:") and the empty start of a UNC path.
    if (part.empty() || part.back() == ':' || IsSeparator(part.back())) continue;
    auto wide = win32::ToUtf16(part);
    if (!wide) return base::Fail(base::Error::Wrap("create folder " + part, wide.error()));
    if (CreateDirectoryW(wide->c_str(), nullptr) == 0) {
      const DWORD code = GetLastError();
      // A file of that name is "already there" too, but it is no folder.
      const DWORD attributes = GetFileAttributesW(wide->c_str());
      if (code != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return base::Fail(SystemError("create folder", part, code));
      }
    }
  }
  return {};
}

base::Status WritePrivateFileAtomically(const std::string& path, std::string_view contents) {
  const std::string temp = path + ".tmp";
  auto wideTemp = win32::ToUtf16(temp);
  auto widePath = win32::ToUtf16(path);
  if (!wideTemp || !widePath) return base::Fail(base::Errorf("replace {}: invalid path", path));
  {
    const win32::UniqueHandle file(CreateFileW(wideTemp->c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return base::Fail(SystemError("create", temp, GetLastError()));
    while (!contents.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1U << 30));
      DWORD put = 0;
      if (WriteFile(file.get(), contents.data(), chunk, &put, nullptr) == 0) {
        const DWORD code = GetLastError();
        DeleteFileW(wideTemp->c_str());
        return base::Fail(SystemError("write", temp, code));
      }
      contents.remove_prefix(put);
    }
    if (FlushFileBuffers(file.get()) == 0) {
      const DWORD code = GetLastError();
      DeleteFileW(wideTemp->c_str());
      return base::Fail(SystemError("flush", temp, code));
    }
  }
  if (MoveFileExW(wideTemp->c_str(), widePath->c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD code = GetLastError();
    DeleteFileW(wideTemp->c_str());
    return base::Fail(SystemError("replace", path, code));
  }
  return {};
}

base::Status CreatePrivateFile(const std::string& path) {
  auto wide = win32::ToUtf16(path);
  if (!wide) return base::Fail(base::Errorf("create {}: invalid path", path));
  const win32::UniqueHandle file(CreateFileW(wide->c_str(), FILE_APPEND_DATA,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return base::Fail(SystemError("create", path, GetLastError()));
  return {};
}

}  // namespace stintra::syscalls
