#include "updater/download_file.h"

#include <algorithm>
#include <utility>

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::updater {

namespace {

using syscalls::win32::SystemErrorText;
using syscalls::win32::ToUtf16;

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

base::Result<DownloadFile> DownloadFile::Create(std::string path) {
  auto wide = ToUtf16(path);
  if (!wide) {
    return base::Fail(std::move(wide.error()));
  }
  if (!::DeleteFileW(wide->c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Fail(
        base::Errorf("remove stale {:?}: {}", path, SystemErrorText(::GetLastError())));
  }
  // CREATE_NEW fails when the file exists; no sharing while it is written.
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return base::Fail(base::Errorf("create {:?}: {}", path, SystemErrorText(::GetLastError())));
  }
  return DownloadFile(std::move(path), reinterpret_cast<std::intptr_t>(file));
}

void DownloadFile::Discard() {
  if (handle_ != -1) {
    ::CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
  if (!promoted_) {
    if (auto wide = ToUtf16(path_)) {
      ::DeleteFileW(wide->c_str());
    }
    promoted_ = true;
  }
}

base::Status DownloadFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30));
    if (!::WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr) || written == 0) {
      return base::Fail(base::Errorf("write {:?}: {}", path_, SystemErrorText(::GetLastError())));
    }
    data.remove_prefix(written);
  }
  return {};
}

base::Status DownloadFile::Promote(const std::string& target) {
  HANDLE file = AsHandle(std::exchange(handle_, -1));
  const bool flushed = ::FlushFileBuffers(file) != 0;
  const DWORD flushErr = ::GetLastError();
  const bool closed = ::CloseHandle(file) != 0;
  if (!flushed || !closed) {
    return base::Fail(base::Errorf("close {:?}: {}", path_,
                                   SystemErrorText(flushed ? ::GetLastError() : flushErr)));
  }
  auto from = ToUtf16(path_);
  auto to = ToUtf16(target);
  if (!from || !to) {
    return base::Fail(from ? std::move(to.error()) : std::move(from.error()));
  }
  if (!::MoveFileExW(from->c_str(), to->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(base::Errorf("rename {:?}: {}", path_, SystemErrorText(::GetLastError())));
  }
  promoted_ = true;
  return {};
}

}  // namespace stintra::updater
