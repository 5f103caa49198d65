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
  auto libraries = LibraryFoldersFrom(text);
  auto installDir = InstallDirFromManifest(text);
  // The readers see what the tree sees: a text the parser refuses is refused by both.
  if (!entries && (libraries || installDir)) __builtin_trap();
  return 0;
}
