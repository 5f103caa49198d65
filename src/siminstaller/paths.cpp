#include "siminstaller/paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace stintra::siminstaller {
namespace {

char LowerAscii(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return {};
  std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  // "dir/" normalises to "dir/" with an empty last element: drop it unless it is the root.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  std::string out = clean.string();
  return out.empty() ? std::string(".") : out;
}

std::string PathKey(std::string_view path) {
  std::string key = CleanPath(path);
  std::transform(key.begin(), key.end(), key.begin(), LowerAscii);
  return key;
}

bool SamePath(std::string_view a, std::string_view b) {
  return PathKey(a) == PathKey(b);
}

PathSplit SplitLast(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  if (at == std::string_view::npos) return {{}, path};
  return {path.substr(0, at), path.substr(at + 1)};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

}  // namespace stintra::siminstaller
