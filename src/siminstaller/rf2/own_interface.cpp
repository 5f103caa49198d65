#include "siminstaller/rf2/own_interface.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "connectors/rf2/interfaces.h"
#include "syscalls/file_mapping.h"

namespace stintra::siminstaller::rf2 {

MappingProbe LMUDataProbe() {
  return [] {
    auto handle = syscalls::OpenFileMapping(connectors::rf2::kLMUDataName);
    if (!handle) return false;
    (void)syscalls::CloseHandle(*handle);
    return true;
  };
}

bool UsesOwnInterface(const Variant& variant, std::string_view dir, const MappingProbe& live) {
  if (variant.OwnInterfaceHeader.empty()) return false;
  if (!dir.empty()) {
    std::error_code ec;
    const auto header = std::filesystem::path(dir) / variant.OwnInterfaceHeader;
    if (std::filesystem::is_regular_file(header, ec)) return true;
  }
  return live && live();
}

std::string_view InterfaceName(bool own) {
  return own ? connectors::rf2::kInterfaceLMU : connectors::rf2::kInterfacePlugin;
}

}  // namespace stintra::siminstaller::rf2
