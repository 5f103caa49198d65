#pragma once

#include <string_view>
#include <vector>

namespace stintra::buildconfig {

struct EmbeddedFile {
  std::string_view path;  // "profiles/<name>.yaml"
  std::string_view text;
};

// The profiles built into the executable.
const std::vector<EmbeddedFile>& EmbeddedProfiles();

}  // namespace stintra::buildconfig
