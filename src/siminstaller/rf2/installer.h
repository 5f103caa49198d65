#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "siminstaller/discovery.h"
#include "siminstaller/processes.h"
#include "siminstaller/rf2/own_interface.h"
#include "siminstaller/rf2/variant.h"
#include "siminstaller/sim_installer.h"

namespace stintra::siminstaller::rf2 {

inline constexpr base::ErrorKind kErrPluginNotInstalled{
    "plugin DLL is not installed; download it from the upstream project and drop it into the "
    "plugins directory"};

// The shared-memory plug-in of rFactor 2 or Le Mans Ultimate (by its variant). Holds no state
// of its own: every call reads the disk and the process list anew, so calls may run on any
// thread. Profile writes are serialised by the caller (the Manager).
class Installer final : public PerInstallSimInstaller {
 public:
  // `resolver` and `processes` must outlive the installer. `ownMapping` tells whether the
  // running game publishes its own interface (none: never).
  Installer(Variant variant, PathResolver& resolver, ProcessSource& processes,
            std::string downloadURL, MappingProbe ownMapping = {});

  siminstaller::Sim Sim() const override { return variant_.Sim; }
  const rf2::Variant& GetVariant() const { return variant_; }

  // The resolved install's status; a resolve failure becomes the status's Error, unless the
  // running game publishes its own interface.
  base::Result<Status> Detect(const base::Context& ctx) override;
  // Never fails: every problem is a field of the status. An install read through the game's
  // own interface needs nothing: its plug-in is not examined.
  base::Result<Status> DetectAt(const base::Context& ctx, const std::string& path) override;
  base::Status Enable(const base::Context& ctx) override;
  // Switches the plug-in on; the DLL must be in place.
  base::Status EnableAt(const base::Context& ctx, const std::string& path) override;
  base::Status Disable(const base::Context& ctx) override;
  base::Status DisableAt(const base::Context& ctx, const std::string& path) override;

 private:
  Status BaseStatus(const std::string& path) const;
  static void MarkOwnInterface(Status& status);
  bool RunsWithOwnInterface() const;
  void CheckPlugin(const std::string& path, Status& status) const;
  void CheckProfile(const std::string& path, Status& status) const;
  base::Result<std::string> ResolvedPath();

  const rf2::Variant variant_;
  PathResolver& resolver_;
  ProcessSource& processes_;
  const std::string downloadURL_;
  const MappingProbe ownMapping_;
};

// The DLL's file version ("2.3.0.1"); "" when it has no version resource.
base::Result<std::string> ReadDLLVersion(const std::string& path);

// True when a process of the variant's sim runs from the install folder `dir`.
base::Result<bool> IsSimRunningInDir(ProcessSource& processes, const rf2::Variant& variant,
                                     const std::string& dir);

}  // namespace stintra::siminstaller::rf2
