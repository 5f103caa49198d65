#pragma once

// Test support: what the shared tests of the operating-system layer ask of the backend they
// run against. Each backend implements it in its own test_fixture.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "syscalls/testing/unique_name.h"

namespace stintra::syscalls::testing {

// A named mapping published the way a simulator publishes one: created writable under `name`
// holding `contents` (at least one byte), withdrawn on destruction.
class PublishedMapping {
 public:
  PublishedMapping(std::string name, std::string_view contents);
  PublishedMapping(const PublishedMapping&) = delete;
  PublishedMapping& operator=(const PublishedMapping&) = delete;
  ~PublishedMapping();

  const std::string& Name() const { return name_; }

  // Changes the published bytes in place, as a simulator does while it runs.
  void Write(std::size_t offset, std::string_view bytes);

 private:
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// The region size the system reports at the start of a view of `size` bytes.
std::size_t RegionSizeOfView(std::size_t size);

enum class Failure {
  kNoSuchObject,   // a named object (mapping, file, registry key or value) that does not exist
  kInvalidHandle,  // a handle that names nothing
  kNoSuchProcess,  // opening a process ID that names no process
};

// The system's text for `failure` on this backend.
std::string SystemText(Failure failure);

// While alive, the user's configuration and cache folders (and wherever else the backend keeps
// per-user state for this layer) are fresh ones, so that tests never touch the user's own.
// Where the system fixes those folders, they stay as they are.
class IsolatedUser {
 public:
  IsolatedUser();
  IsolatedUser(const IsolatedUser&) = delete;
  IsolatedUser& operator=(const IsolatedUser&) = delete;
  ~IsolatedUser();

  // Where UserConfigDir(), UserCacheDir() and UserDataDir() must point meanwhile.
  std::string ConfigDir() const;
  std::string CacheDir() const;
  std::string DataDir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stintra::syscalls::testing
