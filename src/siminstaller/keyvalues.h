#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stintra::siminstaller {

// One entry of Valve's text KeyValues format (Steam's libraryfolders.vdf, appmanifest_*.acf):
// a key with either a text value or a block of entries.
struct KeyValue {
  std::string Key;
  std::string Value;
  std::vector<KeyValue> Children;
  bool IsBlock = false;

  // The first child whose key matches `key` ignoring ASCII case (Steam's keys vary in case
  // between versions: "LibraryFolders", "libraryfolders"), or null.
  const KeyValue* Find(std::string_view key) const;
};

// Parses KeyValues text: keys and values quoted (with the escapes \n \t \r \\ \" and friends)
// or bare, blocks in braces, "//" comments to the end of the line, and platform conditions
// ("[$WIN32]") after an entry, which are skipped. Errors name the line: "line 3: unterminated
// quoted text". Nesting is limited so that hostile input cannot exhaust the stack.
base::Result<std::vector<KeyValue>> ParseKeyValues(std::string_view text);

// What could be read of a KeyValues text: the entries before the first fault (blocks the fault
// left open keep the entries they had), and the fault, if any.
struct PartialKeyValues {
  std::vector<KeyValue> Entries;
  std::optional<base::Error> Fault;
};
PartialKeyValues ParseKeyValuesPartly(std::string_view text);

// The library folders listed by a libraryfolders.vdf text, in file order, empty values
// dropped. Both layouts: the older one, where numbered keys hold the paths directly, and the
// current one, where numbered blocks hold a "path" entry. A damaged file gives the folders
// read before the damage, and the fault ("line 3: ...", or no "libraryfolders" block).
struct LibraryFolders {
  std::vector<std::string> Folders;
  std::optional<base::Error> Fault;
};
LibraryFolders LibraryFoldersFrom(std::string_view text);

// The "installdir" of an appmanifest_*.acf text ("" when it names none).
base::Result<std::string> InstallDirFromManifest(std::string_view text);

}  // namespace stintra::siminstaller
