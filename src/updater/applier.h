#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "updater/http_client.h"
#include "updater/release.h"

namespace stintra::updater {

inline constexpr base::ErrorKind kErrUpdateExeNotFound{"Update.exe not found"};
inline constexpr base::ErrorKind kErrNoPendingPackage{"no downloaded Velopack package is pending"};

// Fetches a release's package ahead of time and installs it on request.
class Applier {
 public:
  virtual ~Applier() = default;
  // Downloads and verifies the release's package and makes it the pending one.
  virtual base::Status Download(const base::Context& ctx, const Release& release) = 0;
  // Starts the update program on the pending package; it installs once this process has exited.
  virtual base::Status ApplyAndRestart(const base::Context& ctx) = 0;
  // Forgets the pending package (the channel changed), also one still being downloaded.
  virtual void ClearPending() = 0;
};

struct VelopackApplierOptions {
  std::string UpdateExePath;  // empty: the build's update program beside the executable
  std::string RootDir;        // empty: the folder of the update program
  std::string PackagesDir;    // empty: "packages" in the install root
  std::shared_ptr<HttpClient> HTTPClient;  // null: libcurl
  base::Duration DownloadTimeout = std::chrono::minutes(30);
  std::uint64_t MaxPackageBytes = std::uint64_t{2} << 30;  // 2 GiB
  // Base64 raw Ed25519 key; when set, only packages signed with it are accepted.
  std::string PublicKey;
  // Where the update program is when UpdateExePath is empty: absolute, or relative to the
  // executable's folder. Empty: the build's setting.
  std::string DefaultUpdateProgram;
};

// The applier of a Velopack install: the running executable sits one folder below the install
// root, which holds the update program and the "packages" folder.
//
// Thread safety: Download and ApplyAndRestart may be called from any thread. mu_ guards
// pending_ and epoch_; downloadMu_ is held for a whole download so two never write at once.
// Lock order: downloadMu_, then mu_.
class VelopackApplier final : public Applier {
 public:
  explicit VelopackApplier(VelopackApplierOptions options);

  base::Status Download(const base::Context& ctx, const Release& release) override;
  base::Status ApplyAndRestart(const base::Context& ctx) override;
  void ClearPending() override;

  // Full path of the pending package; empty when none.
  std::string PendingPackage() const;

 private:
  struct Paths {
    std::string updateExe, root, packages;
  };
  struct Pending {
    std::string path;
    std::string sha256;  // upper-case hexadecimal, as verified
  };

  base::Result<Paths> Resolve() const;
  base::Result<std::string> Fetch(const base::Context& ctx, const std::string& version,
                                  const Artifact& artifact, const std::string& tempPath,
                                  const std::string& target);
  base::Status CheckSignature(const std::string& version, const Artifact& artifact,
                              const std::string& sha256) const;

  const VelopackApplierOptions options_;
  std::mutex downloadMu_;
  mutable std::mutex mu_;
  std::optional<Pending> pending_;
  std::uint64_t epoch_ = 0;  // bumped by ClearPending; a download begun before does not count
};

// The file name a package URL stores under: the last element of the URL's path (without a
// query), or of the text itself when it is not a URL. Empty when no safe name results: only
// letters, digits, ".", "_" and "-", ending in ".nupkg" in any case.
std::string PackageFileName(std::string_view url);

}  // namespace stintra::updater
