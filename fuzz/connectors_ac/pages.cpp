// Physics, graphics and static page decoding and the telemetry and session built from them.
//
// Input: one mode byte, then page bytes. Mode bit 0 hands the bytes over as all three pages
// (mostly too short); otherwise they are laid at the start of three zeroed pages of full size.

#include "connectors/ac/pages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "connectors/ac/records.h"

using namespace stintra::connectors;

namespace {

std::span<const std::byte> Lay(std::vector<std::byte>& page, std::span<const std::byte> input) {
  std::fill(page.begin(), page.end(), std::byte{0});
  std::memcpy(page.data(), input.data(), std::min(input.size(), page.size()));
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* physics_page = new std::vector<std::byte>(ac::kPhysicsSize);
  static auto* graphics_page = new std::vector<std::byte>(ac::kGraphicsSize);
  static auto* static_page = new std::vector<std::byte>(ac::kStaticSize);
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span input(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const bool whole = (mode & 1) != 0;

  auto physics = ac::ReadACPhysics(whole ? input : Lay(*physics_page, input));
  auto graphics = ac::ReadACGraphics(whole ? input : Lay(*graphics_page, input));
  auto page = ac::ReadACStatic(whole ? input : Lay(*static_page, input));
  if (!physics || !graphics || !page) return 0;

  stintra::model::Telemetry t;
  ac::ToTelemetry(*physics, *graphics, {page->CarModel, page->MaxRpm, page->MaxFuel}, {}, t);
  (void)ac::BuildSession(mode >> 4, *page, *graphics, *physics, {});
  return 0;
}
