#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::siminstaller::rf2 {

inline constexpr base::ErrorKind kErrProfileNotFound{
    "player profile not found; launch the simulator once to create it, then retry"};

// Whether a value of " Enabled" switches a plug-in on: a number other than zero, or a string
// holding one ("1"). Everything else is off, null, false, "0", "00", "yes" and 0.0 included:
// the simulator reads the switch as a number.
bool EnabledValue(const nlohmann::ordered_json& value);

// Whether the profile text `content` switches `plugin` on. A plug-in without an entry, or an
// entry without " Enabled", is off. A text that is not a JSON object gives an error ("expected
// object, got [" for a list; the parser's text for broken JSON).
base::Result<bool> PluginEnabledIn(std::string_view content, std::string_view plugin);

// PluginEnabledIn of the profile file at `profilePath`; a missing file gives
// kErrProfileNotFound, other read failures their own text.
base::Result<bool> IsPluginEnabled(const std::string& profilePath, std::string_view plugin);

// `content` with the " Enabled" value of `plugin` set to 1 (on) or 0 (off). Every other key and
// value stays, in the order of the file; a missing entry or switch is added last. Written with
// one tab per level, as the simulator writes the file. A plug-in entry that is not an object
// gives "decode plugin entry %q: expected object, got ...".
base::Result<std::string> PatchPluginEnabled(std::string_view content, std::string_view plugin,
                                             bool on);

// Switches `plugin` on or off in the profile file at `profilePath`. The file is replaced in one
// step through a temporary file beside it; before the first change the user's original is kept
// once as `profilePath` + ".bak". A profile that is not valid JSON is never written. Errors:
// kErrProfileNotFound, "read %s: %w", "patch %s: %w", "back up %s: %w", "write %s: %w",
// "rename %s: %w". A patch that changes no byte writes nothing.
base::Status SetPluginEnabled(const std::string& profilePath, std::string_view plugin, bool on);

// Where SetPluginEnabled keeps the user's original profile.
std::string BackupPath(const std::string& profilePath);

}  // namespace stintra::siminstaller::rf2
