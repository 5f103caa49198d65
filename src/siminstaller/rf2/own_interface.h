#pragma once

// Le Mans Ultimate publishes its live data itself in the builds that install the headers of
// that interface; the game is then read without the plug-in, which such an install does not
// need. rFactor 2 has no interface of its own.

#include <functional>
#include <string_view>

#include "siminstaller/rf2/variant.h"

namespace stintra::siminstaller::rf2 {

// Whether the running game's own mapping is published right now.
using MappingProbe = std::function<bool()>;

// The real probe: opens the game's "LMU_Data" mapping and closes it again.
MappingProbe LMUDataProbe();

// True when an install of `variant` in `dir` is read through the game's own interface: the
// variant has one, and its header is in `dir` or `live` (when given; ask it only for a game
// that runs) says the mapping is published. `dir` may be empty when no install is known.
bool UsesOwnInterface(const Variant& variant, std::string_view dir, const MappingProbe& live);

// The name of the interface shown for an install: "LMU shared memory" or "rF2 plug-in".
std::string_view InterfaceName(bool own);

}  // namespace stintra::siminstaller::rf2
