#pragma once

#include <string>
#include <string_view>

namespace stintra::siminstaller {

// The path lexically normalised ("." and ".." resolved, repeated separators folded) without a
// trailing separator unless it is a root; "" stays "".
std::string CleanPath(std::string_view path);

// True when both paths name the same place once cleaned, ignoring case: the simulators run on
// Windows, whose file names are case-insensitive.
bool SamePath(std::string_view a, std::string_view b);

// The key under which SamePath compares a path.
std::string PathKey(std::string_view path);

// `path` split at its last separator ('/' or '\\', whichever the path was written with):
// the folder part and the final name. "D:\\rF2\\Bin64\\rFactor2.exe" -> "D:\\rF2\\Bin64",
// "rFactor2.exe". A path without separator has an empty folder part.
struct PathSplit {
  std::string_view dir;
  std::string_view name;
};
PathSplit SplitLast(std::string_view path);

// ASCII case-insensitive equality (file names of the simulators are ASCII).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace stintra::siminstaller
