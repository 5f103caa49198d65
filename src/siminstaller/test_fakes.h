#pragma once

// Test support: a process table and an override store held in memory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "siminstaller/discovery.h"
#include "siminstaller/processes.h"

namespace stintra::siminstaller::testing {

// Processes by executable name with their image paths. A process without image path stands for
// one that cannot be opened.
class FakeProcesses final : public ProcessSource {
 public:
  void Add(const std::string& name, std::uint32_t pid, std::optional<std::string> exe) {
    byName_[name].push_back(pid);
    if (exe) exes_[pid] = *exe;
  }
  void FailWith(std::string message) { failure_ = std::move(message); }
  void Clear() {
    byName_.clear();
    exes_.clear();
  }

  base::Result<syscalls::ProcessesByName> ByName(const std::vector<std::string>& names) override {
    if (failure_) return base::Fail(*failure_);
    syscalls::ProcessesByName found;
    for (const std::string& name : names) {
      if (const auto it = byName_.find(name); it != byName_.end()) found[name] = it->second;
    }
    return found;
  }
  base::Result<std::string> ImagePath(std::uint32_t pid) override {
    const auto it = exes_.find(pid);
    if (it == exes_.end()) return base::Fail("Access is denied.");
    return it->second;
  }

 private:
  std::map<std::string, std::vector<std::uint32_t>> byName_;
  std::map<std::uint32_t, std::string> exes_;
  std::optional<std::string> failure_;
};

class MemoryOverrides final : public OverrideStore {
 public:
  std::string Get(const Sim& sim) override {
    const auto it = paths_.find(sim);
    return it != paths_.end() ? it->second : std::string();
  }
  base::Status Set(const Sim& sim, const std::string& path) override {
    paths_[sim] = path;
    return {};
  }

 private:
  std::map<Sim, std::string> paths_;
};

}  // namespace stintra::siminstaller::testing
