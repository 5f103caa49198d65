// The player profile CustomPluginVariables.JSON: the check and the rewrite of the plug-in's
// switch.
//
// Input: one mode byte (bit 0: switch on), then the profile's text.

#include "siminstaller/rf2/profile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace stintra::siminstaller::rf2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool on = (data[0] & 1U) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view kPlugin = "rFactor2SharedMemoryMapPlugin64.dll";
  (void)PluginEnabledIn(text, kPlugin);
  auto patched = PatchPluginEnabled(text, kPlugin, on);
  if (!patched) return 0;
  // A rewritten profile reads back with the switch as asked, and rewriting it again changes
  // nothing.
  auto enabled = PluginEnabledIn(*patched, kPlugin);
  if (!enabled || *enabled != on) __builtin_trap();
  auto again = PatchPluginEnabled(*patched, kPlugin, on);
  if (!again || *again != *patched) __builtin_trap();
  return 0;
}
