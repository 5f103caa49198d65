// Version resources are read from the executable's own bytes: a DLL installed for a simulator
// under a Windows compatibility layer reports the version Windows would.

#include "syscalls/file_version.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "syscalls/posix/errno_text.h"
#include "syscalls/posix/file_version_pe.h"

namespace stintra::syscalls {
namespace {

// Larger files are not plug-in DLLs; reading them whole would only cost memory.
constexpr std::size_t kMaxImageBytes = std::size_t{256} << 20U;

}  // namespace

base::Result<std::string> FileVersion(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail("path contains a zero character");
  }
  errno = 0;
  std::ifstream in{std::string(path), std::ios::binary | std::ios::ate};
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();  // no such file
    return base::Fail(base::Error::WrapMessage("GetFileVersionInfo failed",
                                               base::Error(posix::ErrnoText(errno))));
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxImageBytes) return std::string();
  std::vector<std::byte> image(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(image.data()), size);
  if (!in) {
    return base::Fail(base::Error::WrapMessage("GetFileVersionInfo failed",
                                               base::Error("file cut short while reading")));
  }
  return posix::FileVersionOfImage(image);
}

}  // namespace stintra::syscalls
