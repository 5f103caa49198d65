// The version resource of a Windows DLL read from its bytes (headers, section table, resource
// tree, VS_VERSIONINFO).
//
// Input: the file's bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "syscalls/posix/file_version_pe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)stintra::syscalls::posix::FileVersionOfImage(
      std::span(reinterpret_cast<const std::byte*>(data), size));
  return 0;
}
