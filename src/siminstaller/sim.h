#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stintra::siminstaller {

// A simulator whose shared-memory plug-in this module sets up, by its key. Only "rf2"
// (rFactor 2) and "lmu" (Le Mans Ultimate) are valid, compared case-sensitively; a Sim made
// from the page's text may hold anything until checked with Valid.
class Sim {
 public:
  Sim() = default;
  explicit Sim(std::string key) : key_(std::move(key)) {}

  static Sim RF2() { return Sim("rf2"); }
  static Sim LMU() { return Sim("lmu"); }

  const std::string& String() const { return key_; }
  bool Valid() const { return key_ == "rf2" || key_ == "lmu"; }

  friend bool operator==(const Sim&, const Sim&) = default;
  friend auto operator<=>(const Sim&, const Sim&) = default;

 private:
  std::string key_;
};

// Where Steam installs a simulator: its app id (appmanifest_<id>.acf) and its folder under
// steamapps/common.
struct SteamGame {
  std::string AppID;
  std::string FolderName;
};

// The Steam game of a valid sim; empty fields for any other.
SteamGame SteamGameOf(const Sim& sim);

// The executable names a sim runs as ("rFactor2.exe", "rFactor2 Dedicated.exe"); none for an
// invalid sim.
std::vector<std::string> ExecutablesOf(const Sim& sim);

}  // namespace stintra::siminstaller
