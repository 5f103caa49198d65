#include "updater/applier.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "syscalls/current_process.h"
#include "updater/build_settings.h"
#include "updater/download_file.h"
#include "updater/package_crypto.h"
#include "updater/start_detached.h"
#include "updater/url.h"

namespace stintra::updater {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;
using base::Fail;

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::string_view LastElement(std::string_view s) {
  const auto slash = s.find_last_of("/\\");
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

bool IsSafePackageName(std::string_view name) {
  constexpr std::string_view kExt = ".nupkg";
  if (name.size() <= kExt.size() || ToUpper(name.substr(name.size() - kExt.size())) != ".NUPKG") {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

base::Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) {
    return Fail(Error(ec.message()));
  }
  return absolute.lexically_normal().string();
}

// The update program when the options name none: the build's setting, relative to the folder
// of the running executable unless absolute; only when that file exists.
base::Result<std::string> DefaultUpdateExe(const std::string& configured) {
  const std::string program = configured.empty() ? std::string(BuiltInUpdateProgram()) : configured;
  fs::path candidate(program);
  if (candidate.is_relative()) {
    auto exe = syscalls::ExecutablePath();
    if (!exe) {
      return Fail(Error::Of(kErrUpdateExeNotFound));
    }
    candidate = fs::path(*exe).parent_path() / candidate;
  }
  std::error_code ec;
  if (program.empty() || !fs::is_regular_file(candidate, ec)) {
    return Fail(Error::Of(kErrUpdateExeNotFound));
  }
  return candidate.string();
}

}  // namespace

std::string PackageFileName(std::string_view url) {
  const auto trimmed = Trim(url);
  std::string name(LastElement(trimmed));
  if (HasScheme(trimmed)) {
    if (auto path = UrlPath(trimmed); path && !path->empty()) {
      name = std::string(LastElement(*path));
    }
  }
  return IsSafePackageName(name) ? name : std::string();
}

namespace {

VelopackApplierOptions WithDefaults(VelopackApplierOptions options) {
  if (!options.HTTPClient) {
    options.HTTPClient = NewCurlHttpClient();
  }
  return options;
}

}  // namespace

VelopackApplier::VelopackApplier(VelopackApplierOptions options)
    : options_(WithDefaults(std::move(options))) {}

base::Result<VelopackApplier::Paths> VelopackApplier::Resolve() const {
  std::string updateExe = options_.UpdateExePath;
  if (updateExe.empty()) {
    auto found = DefaultUpdateExe(options_.DefaultUpdateProgram);
    if (!found) {
      return Fail(std::move(found.error()));
    }
    updateExe = std::move(*found);
  }
  auto exe = Absolute(updateExe);
  std::error_code ec;
  if (exe) {
    (void)fs::status(*exe, ec);  // only whether it can be examined matters
  }
  if (!exe || ec) {
    return Fail(Error::WrapMessage(
        fmt::format("Update.exe not available: {}", exe ? ec.message() : exe.error().Message()),
        exe ? Error(ec.message()) : exe.error()));
  }
  Paths paths{*exe, {}, {}};
  auto root =
      Absolute(options_.RootDir.empty() ? fs::path(*exe).parent_path().string() : options_.RootDir);
  auto packages =
      root ? Absolute(options_.PackagesDir.empty() ? (fs::path(*root) / "packages").string()
                                                   : options_.PackagesDir)
           : root;
  if (!root || !packages) {
    return Fail(Error::Wrap("resolve install folders", root ? packages.error() : root.error()));
  }
  paths.root = std::move(*root);
  paths.packages = std::move(*packages);
  return paths;
}

base::Status VelopackApplier::Download(const base::Context& ctx, const Release& release) {
  const auto it = release.Artifacts.find(kVelopackFullArtifact);
  if (it == release.Artifacts.end() || it->second.URL.empty()) {
    return Fail(Errorf("release {} does not include a Velopack full package URL", release.Version));
  }
  const Artifact& artifact = it->second;
  auto paths = Resolve();
  if (!paths) {
    return Fail(std::move(paths.error()));
  }
  std::error_code ec;
  fs::create_directories(paths->packages, ec);
  if (ec) {
    return Fail(Errorf("create package folder {:?}: {}", paths->packages, ec.message()));
  }
  const auto name = PackageFileName(artifact.URL);
  if (name.empty()) {
    return Fail(Errorf("invalid Velopack package URL {:?}", artifact.URL));
  }
  if (!options_.PublicKey.empty() && artifact.Signature.empty()) {
    return Fail(Errorf("release {} is not signed", release.Version));
  }
  const std::string target = (fs::path(paths->packages) / name).string();

  std::lock_guard downloading(downloadMu_);
  const std::uint64_t epoch = [this] {
    std::lock_guard lock(mu_);
    return epoch_;
  }();
  auto sha256 = Fetch(ctx, release.Version, artifact, target + ".download", target);
  if (!sha256) {
    return Fail(std::move(sha256.error()));
  }
  std::lock_guard lock(mu_);
  if (epoch == epoch_) {
    pending_ = Pending{target, std::move(*sha256)};
  }
  return {};
}

// Streams the package into `tempPath` while hashing it; only a file whose hash (and signature,
// when the build carries a key) matches the feed's is renamed to `target`. Returns the hash.
base::Result<std::string> VelopackApplier::Fetch(const base::Context& ctx,
                                                 const std::string& version,
                                                 const Artifact& artifact,
                                                 const std::string& tempPath,
                                                 const std::string& target) {
  auto file = DownloadFile::Create(tempPath);
  if (!file) {
    return Fail(std::move(file.error()));
  }
  Sha256 digest;
  GetLimits limits{options_.DownloadTimeout, options_.MaxPackageBytes};
  if (artifact.Size && *artifact.Size > 0) {
    limits.maxBytes = std::min(limits.maxBytes, *artifact.Size);
  }
  auto status = options_.HTTPClient->Get(ctx, artifact.URL, limits, [&](std::string_view chunk) {
    if (auto ok = file->Write(chunk); !ok) {
      return ok;
    }
    return digest.Update(chunk);
  });
  if (!status) {
    return Fail(std::move(status.error()));
  }
  if (*status != 200) {
    return Fail(Errorf("package returned {}", *status));
  }
  auto actual = digest.FinishHex();
  if (!actual) {
    return Fail(std::move(actual.error()));
  }
  const auto expected = ToUpper(artifact.SHA256);
  if (*actual != expected) {
    return Fail(Errorf("package sha256 mismatch: got {} want {}", *actual, expected));
  }
  if (auto ok = CheckSignature(version, artifact, *actual); !ok) {
    return Fail(std::move(ok.error()));
  }
  if (auto ok = file->Promote(target); !ok) {
    return Fail(std::move(ok.error()));
  }
  return actual;
}

base::Status VelopackApplier::CheckSignature(const std::string& version, const Artifact& artifact,
                                             const std::string& sha256) const {
  if (options_.PublicKey.empty()) {
    return {};
  }
  return VerifyEd25519(options_.PublicKey, SignedPackageMessage(version, sha256),
                       artifact.Signature);
}

base::Status VelopackApplier::ApplyAndRestart(const base::Context& /*ctx*/) {
  auto paths = Resolve();
  if (!paths) {
    return Fail(std::move(paths.error()));
  }
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  if (!pending) {
    return Fail(Error::Of(kErrNoPendingPackage));
  }
  std::error_code ec;
  (void)fs::status(pending->path, ec);
  if (ec) {
    return Fail(Error::WrapMessage(fmt::format("pending package not available: {}", ec.message()),
                                   Error(ec.message())));
  }
  // The file sat on disk since it was verified: check it again right before it is run.
  auto sha256 = FileSha256(pending->path);
  if (!sha256 || *sha256 != pending->sha256) {
    return Fail(Errorf("pending package changed since it was verified: got {} want {}",
                       sha256 ? *sha256 : sha256.error().Message(), pending->sha256));
  }
  return StartDetached(
      paths->updateExe,
      {"apply", "--package", pending->path, "--rootDir", paths->root, "--packageDir",
       paths->packages, "--waitPid", std::to_string(syscalls::CurrentProcessId())},
      paths->root);
}

void VelopackApplier::ClearPending() {
  std::lock_guard lock(mu_);
  pending_.reset();
  ++epoch_;
}

std::string VelopackApplier::PendingPackage() const {
  std::lock_guard lock(mu_);
  return pending_ ? pending_->path : std::string();
}

}  // namespace stintra::updater
