#include "syscalls/win32/windows_api.h"
// After the Windows API, whose OpenFileMapping macro it must not meet.
#include <string>

#include "syscalls/file_mapping.h"
#include "syscalls/win32/system_error.h"
#include "syscalls/win32/utf16.h"

namespace stintra::syscalls {
namespace {

HANDLE ToHandle(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

base::Error LastError(std::string_view function) {
  return base::Errorf("{} failed ({})", function, win32::SystemErrorText(GetLastError()));
}

}  // namespace

base::Result<Handle> OpenFileMapping(std::string_view name) {
  auto wide = win32::ToUtf16(name);
  if (!wide) return base::Fail(std::move(wide.error()));
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, wide->c_str());
  if (mapping == nullptr) return base::Fail(LastError("OpenFileMappingW"));
  return reinterpret_cast<Handle>(mapping);
}

base::Result<const void*> MapViewOfFile(Handle handle, std::size_t size) {
  const void* view = ::MapViewOfFile(ToHandle(handle), FILE_MAP_READ, 0, 0, size);
  if (view == nullptr) return base::Fail(LastError("MapViewOfFile"));
  return view;
}

base::Result<std::size_t> VirtualQueryRegionSize(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(address, &info, sizeof(info)) == 0) {
    return base::Fail(base::Error::Wrap("VirtualQuery failed",
                                        base::Error(win32::SystemErrorText(GetLastError()))));
  }
  return static_cast<std::size_t>(info.RegionSize);
}

base::Status CloseHandle(Handle handle) {
  if (!::CloseHandle(ToHandle(handle))) return base::Fail(LastError("CloseHandle"));
  return {};
}

base::Status UnmapViewOfFile(const void* address) {
  if (!::UnmapViewOfFile(address)) return base::Fail(LastError("UnmapViewOfFile"));
  return {};
}

}  // namespace stintra::syscalls
