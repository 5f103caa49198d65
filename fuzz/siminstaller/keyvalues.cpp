// Steam's KeyValues files: libraryfolders.vdf and app manifests, both as a generic tree and
// through the two readers built on it.
//
// Input: the file's text.

#include "siminstaller/keyvalues.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace stintra::siminstaller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = ParseKeyValues(text);
  const auto partly = ParseKeyValuesPartly(text);
  const auto libraries = LibraryFoldersFrom(text);
  auto installDir = InstallDirFromManifest(text);
  // The readers see what the tree sees: a text the parser refuses is refused by the manifest
  // reader and read in part, with its fault, by the library reader.
  if (entries.has_value() == partly.Fault.has_value()) __builtin_trap();
  if (!entries && (!libraries.Fault || installDir)) __builtin_trap();
  // What is read in part never holds more than the whole text gives.
  if (entries && partly.Entries.size() != entries->size()) __builtin_trap();
  return 0;
}
