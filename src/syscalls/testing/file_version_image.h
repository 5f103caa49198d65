#pragma once

// Test support: a small Windows DLL image built byte by byte, holding a version resource the
// way the resource compiler lays one out, for the readers of file versions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace stintra::syscalls::testing {

struct PEImageOptions {
  bool pe32Plus = true;
  bool withResources = true;  // false: no resource directory at all
  bool withVersion = true;    // false: only a manifest resource (type 24)
  std::array<std::uint16_t, 4> fileVersion = {2, 3, 0, 1};
  std::uint32_t signature = 0xFEEF04BD;
};

namespace image_detail {

inline void Put(std::vector<std::byte>& image, std::size_t at, std::uint64_t value,
                std::size_t bytes) {
  if (image.size() < at + bytes) image.resize(at + bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    image[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFU);
  }
}

}  // namespace image_detail

// File layout: headers in the first 0x200 bytes, one ".rsrc" section at file offset 0x200
// mapped at 0x1000.
inline constexpr std::size_t kResourceFileOffset = 0x200;
inline constexpr std::uint32_t kResourceRVA = 0x1000;
// The version resource: where in the section, and how long (header, key, fixed part).
inline constexpr std::size_t kVersionDataOffset = 0x58;
inline constexpr std::size_t kVersionDataLength = 40 + 52;

inline std::vector<std::byte> BuildPEImage(const PEImageOptions& options = {}) {
  using image_detail::Put;
  std::vector<std::byte> image(kResourceFileOffset);
  Put(image, 0, 0x5A4D, 2);         // "MZ"
  Put(image, 0x3C, 0x80, 4);        // e_lfanew
  Put(image, 0x80, 0x00004550, 4);  // "PE\0\0"
  const std::size_t coff = 0x84;
  Put(image, coff, options.pe32Plus ? 0x8664 : 0x14C, 2);  // machine
  Put(image, coff + 2, 1, 2);                              // one section
  const std::size_t optionalSize = options.pe32Plus ? 240 : 224;
  Put(image, coff + 16, optionalSize, 2);
  Put(image, coff + 18, options.pe32Plus ? 0x2022 : 0x2102, 2);  // DLL, executable
  const std::size_t optional = coff + 20;
  Put(image, optional, options.pe32Plus ? 0x20B : 0x10B, 2);
  const std::size_t windows = optional + (options.pe32Plus ? 24 : 28);
  Put(image, windows, 0x10000000, options.pe32Plus ? 8 : 4);    // image base
  Put(image, windows + (options.pe32Plus ? 8 : 4), 0x1000, 4);  // sections
  Put(image, windows + (options.pe32Plus ? 12 : 8), 0x200, 4);  // file
  Put(image, windows + (options.pe32Plus ? 16 : 12), 6, 2);     // OS version
  Put(image, windows + (options.pe32Plus ? 24 : 20), 6, 2);     // subsystem ver.
  Put(image, optional + 56, 0x2000, 4);                         // SizeOfImage
  Put(image, optional + 60, 0x200, 4);                          // SizeOfHeaders
  Put(image, optional + 68, 2, 2);                              // GUI subsystem
  const std::size_t directories = optional + (options.pe32Plus ? 112 : 96);
  Put(image, directories - 4, 16, 4);  // 16 directories

  std::vector<std::byte> rsrc;
  const std::uint32_t type = options.withVersion ? 16 : 24;
  Put(rsrc, 0x0E, 1, 2);  // root: one entry by id
  Put(rsrc, 0x10, type, 4);
  Put(rsrc, 0x14, 0x80000000U | 0x18U, 4);
  Put(rsrc, 0x18 + 0x0E, 1, 2);  // names: one entry
  Put(rsrc, 0x28, 1, 4);
  Put(rsrc, 0x2C, 0x80000000U | 0x30U, 4);
  Put(rsrc, 0x30 + 0x0E, 1, 2);  // languages: one entry
  Put(rsrc, 0x40, 0x409, 4);
  Put(rsrc, 0x44, 0x48, 4);
  constexpr std::size_t kData = kVersionDataOffset;
  constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
  constexpr std::size_t kLength = kVersionDataLength;
  Put(rsrc, 0x48, kResourceRVA + kData, 4);  // data entry: where and how long
  Put(rsrc, 0x4C, kLength, 4);
  Put(rsrc, kData, kLength, 2);
  Put(rsrc, kData + 2, 52, 2);
  for (std::size_t i = 0; i < kKey.size(); ++i)
    Put(rsrc, kData + 6 + 2 * i, kKey[i], 2);
  const std::size_t fixed = kData + 40;
  const auto& v = options.fileVersion;
  Put(rsrc, fixed, options.signature, 4);
  Put(rsrc, fixed + 4, 0x10000, 4);
  Put(rsrc, fixed + 8, (std::uint32_t{v[0]} << 16U) | v[1], 4);
  Put(rsrc, fixed + 12, (std::uint32_t{v[2]} << 16U) | v[3], 4);
  Put(rsrc, fixed + 48, 0, 4);
  rsrc.resize(0x200);

  if (options.withResources) {
    Put(image, directories + 2 * 8, kResourceRVA, 4);
    Put(image, directories + 2 * 8 + 4, kData + kLength, 4);
  }
  const std::size_t section = optional + optionalSize;
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  for (std::size_t i = 0; i < 8; ++i)
    Put(image, section + i, static_cast<unsigned char>(name[i]), 1);
  Put(image, section + 8, kData + kLength, 4);  // virtual size
  Put(image, section + 12, kResourceRVA, 4);
  Put(image, section + 16, rsrc.size(), 4);
  Put(image, section + 20, kResourceFileOffset, 4);
  Put(image, section + 36, 0x40000040U, 4);  // initialised data, readable
  image.resize(kResourceFileOffset);
  image.insert(image.end(), rsrc.begin(), rsrc.end());
  return image;
}

}  // namespace stintra::syscalls::testing
