#pragma once

// Test support: a real folder tree in a fresh temporary directory, removed afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace stintra::siminstaller::testing {

class TempTree {
 public:
  TempTree() {
    std::random_device random;
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("siminstaller-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(root_);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The path of `relative` ('/'-separated) below the root.
  std::string Path(std::string_view relative = {}) const {
    return (root_ / std::filesystem::path(relative).make_preferred()).lexically_normal().string();
  }

  std::string Mkdir(std::string_view relative) const {
    std::filesystem::create_directories(Path(relative));
    return Path(relative);
  }

  // Writes `content` to `relative`, creating its folders.
  std::string Write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path path = Path(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::string Read(std::string_view relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Names of the entries of the folder `relative`, sorted.
  std::vector<std::string> List(std::string_view relative) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path(relative))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace stintra::siminstaller::testing
