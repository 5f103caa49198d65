/*
 * Reads the four-part file version out of a PE32 or PE32+ image held in memory. ReadLayout checks
 * the MZ and PE signatures and collects the resource directory's RVA and the section table.
 * FileOffset turns RVAs into file offsets through those sections. VersionDataEntry walks the
 * resource tree one level at a time through Entry, and FixedVersion checks the VS_VERSION_INFO
 * block and formats its fixed part. Every read goes through Bytes, which gives no value rather
 * than reading past the end. A short image therefore ends either in an empty result or in a
 * wrapped "GetFileVersionInfo failed" error.
 */
#include "syscalls/posix/file_version_pe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace stintra::syscalls::posix {
namespace {

// Optional-header magic values; the data directories begin 96 bytes into a PE32 optional header
// and 112 bytes into a PE32+ one.
constexpr std::uint16_t kPE32 = 0x10b;
constexpr std::uint16_t kPE32Plus = 0x20b;
// Index of the resource table among the 8-byte data directory entries.
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kVersionResource = 16;  // RT_VERSION
constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
// In a resource entry's name field this bit marks a string name; in its target field it marks a
// subdirectory rather than a data entry.
constexpr std::uint32_t kSubdirectoryBit = 0x80000000U;

// Little-endian reads that fail instead of reading past the end.
class Bytes {
 public:
  explicit Bytes(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t Size() const { return bytes_.size(); }

  std::optional<std::uint32_t> U16(std::size_t at) const { return Read(at, 2); }
  std::optional<std::uint32_t> U32(std::size_t at) const { return Read(at, 4); }

  bool Has(std::size_t at, std::size_t length) const {
    // It tests `at <= size` first and then compares against `size - at`, so `at + length` is never
    // formed and cannot wrap. With size 10, at 8 and length 4, it checks 4 <= 2 and fails.
    return at <= bytes_.size() && length <= bytes_.size() - at;
  }

 private:
  std::optional<std::uint32_t> Read(std::size_t at, std::size_t length) const {
    if (!Has(at, length)) return std::nullopt;
    std::uint32_t value = 0;
    // Assembles the value from the highest byte down, so the bytes 0x34 0x12 give 0x1234.
    for (std::size_t i = length; i > 0; --i) {
      value = (value << 8U) | std::to_integer<std::uint32_t>(bytes_[at + i - 1]);
    }
    return value;
  }

  std::span<const std::byte> bytes_;
};

struct Section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// The parts of the headers the resource lookup needs; none when the bytes are no PE image.
struct Layout {
  std::uint32_t resourceRVA = 0;
  std::vector<Section> sections;
};

// Offsets 8, 12, 16 and 20 of a 40-byte section header are the virtual size, virtual address, raw
// size and raw offset. If any of them lies past the end, there is no section at all.
std::optional<Section> SectionAt(const Bytes& image, std::size_t at) {
  auto virtualSize = image.U32(at + 8);
  auto virtualAddress = image.U32(at + 12);
  auto rawSize = image.U32(at + 16);
  auto rawOffset = image.U32(at + 20);
  if (!virtualSize || !virtualAddress || !rawSize || !rawOffset) return std::nullopt;
  return Section{*virtualAddress, *virtualSize, *rawSize, *rawOffset};
}

// Gives no value when the bytes are not a PE image. It gives a Layout with resourceRVA 0 when the
// image has no resource table, and the caller treats both as having no version.
std::optional<Layout> ReadLayout(const Bytes& image) {
  if (image.U16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  const auto pe = image.U32(0x3C);
  if (!pe || image.U32(*pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
  // The COFF header follows the 4-byte signature. The section count is at +2, the optional header
  // size at +16, and the optional header starts after the 20-byte COFF header.
  const std::size_t coff = std::size_t{*pe} + 4;
  const auto sectionCount = image.U16(coff + 2);
  const auto optionalSize = image.U16(coff + 16);
  const std::size_t optional = coff + 20;
  const auto magic = image.U16(optional);
  if (!sectionCount || !optionalSize || (magic != kPE32 && magic != kPE32Plus)) return std::nullopt;
  const std::size_t directories = optional + (magic == kPE32 ? 96 : 112);
  // The count of data directories sits in the 4 bytes just before the first directory.
  const auto directoryCount = image.U32(directories - 4);
  if (!directoryCount || *directoryCount <= kResourceDirectory) return Layout{};
  const std::size_t resourceEntry = directories + std::size_t{kResourceDirectory} * 8;
  // A resource entry that does not fit inside the declared optional header size counts as absent.
  if (resourceEntry + 8 > optional + *optionalSize) return Layout{};
  Layout layout;
  // An unreadable RVA becomes 0, which the caller reads as "no resources".
  layout.resourceRVA = image.U32(resourceEntry).value_or(0);
  // The section table starts right after the optional header as declared, not as the magic
  // implies. A section header cut off makes the whole image count as no PE image.
  const std::size_t table = optional + *optionalSize;
  for (std::uint32_t i = 0; i < *sectionCount; ++i) {
    auto section = SectionAt(image, table + std::size_t{i} * 40);
    if (!section) return std::nullopt;
    layout.sections.push_back(*section);
  }
  return layout;
}

// The file offset of `rva` and how many bytes of its section follow it in the file.
std::optional<std::pair<std::size_t, std::size_t>> FileOffset(const Layout& layout,
                                                              std::uint32_t rva) {
  // The first section whose extent, the larger of its virtual and raw sizes, contains the RVA
  // decides the result. For example, take address 0x1000, raw size 0x400 and RVA 0x1300: into is
  // 0x300, which gives rawOffset + 0x300 with 0x100 bytes left. An RVA inside the virtual size but
  // past the raw data has no file offset.
  for (const Section& s : layout.sections) {
    const std::uint64_t extent = std::max(s.virtualSize, s.rawSize);
    if (rva < s.virtualAddress || rva - std::uint64_t{s.virtualAddress} >= extent) continue;
    const std::uint32_t into = rva - s.virtualAddress;
    if (into >= s.rawSize) return std::nullopt;
    return std::pair{std::size_t{s.rawOffset} + into, std::size_t{s.rawSize - into}};
  }
  return std::nullopt;
}

base::Error Unreadable(std::string reason) {
  return base::Error::WrapMessage("GetFileVersionInfo failed", base::Error(std::move(reason)));
}

// The entry of the resource directory at `directory` (relative to the resource root `root`)
// with the id `id`, or its first entry when `id` is absent. Gives the entry's target field.
base::Result<std::optional<std::uint32_t>> Entry(const Bytes& image, std::size_t root,
                                                 std::uint32_t directory,
                                                 std::optional<std::uint32_t> id) {
  // Directory offsets are relative to the resource root. The 16-byte directory header holds the
  // named-entry count at +12 and the id-entry count at +14, and the 8-byte entries, named ones
  // first, follow it.
  const std::size_t at = root + directory;
  const auto named = image.U16(at + 12);
  const auto ids = image.U16(at + 14);
  if (!named || !ids) return base::Fail(Unreadable("resource directory outside the file"));
  for (std::uint32_t i = 0; i < *named + *ids; ++i) {
    const std::size_t entry = at + 16 + std::size_t{i} * 8;
    const auto name = image.U32(entry);
    const auto target = image.U32(entry + 4);
    if (!name || !target) return base::Fail(Unreadable("resource entry outside the file"));
    const bool byId = (*name & kSubdirectoryBit) == 0;
    // With no id, the first entry is taken, whether named or numbered; a named entry never matches
    // an id.
    if (!id.has_value() || (byId && *name == id.value())) return target;
  }
  // No matching entry, such as an image without an RT_VERSION type, is no value rather than an
  // error.
  return std::optional<std::uint32_t>();
}

// The version resource's data entry (type RT_VERSION, its first name, its first language).
base::Result<std::optional<std::uint32_t>> VersionDataEntry(const Bytes& image, std::size_t root) {
  std::uint32_t directory = 0;
  // Level 0 picks type 16, level 1 the first name and level 2 the first language, starting at the
  // root directory, offset 0.
  const std::array<std::optional<std::uint32_t>, 3> path = {kVersionResource, std::nullopt,
                                                            std::nullopt};
  for (std::size_t level = 0; level < path.size(); ++level) {
    auto target = Entry(image, root, directory, path[level]);
    if (!target) return target;
    const std::optional<std::uint32_t> next = *target;
    if (!next) return next;
    const std::uint32_t found = *next;
    const bool subdirectory = (found & kSubdirectoryBit) != 0;
    // The first two levels must lead to subdirectories and the last to a data entry; anything else
    // is reported as an error.
    if (subdirectory != (level + 1 < path.size())) {
      return base::Fail(Unreadable("resource tree of an unexpected shape"));
    }
    // After the last level, this holds the data entry's offset relative to the root.
    directory = found & ~kSubdirectoryBit;
  }
  return std::optional<std::uint32_t>(directory);
}

// The fixed file information inside a VS_VERSIONINFO block of `size` bytes at `at`.
base::Result<std::string> FixedVersion(const Bytes& image, std::size_t at, std::size_t size) {
  static constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
  const auto length = image.U16(at);
  const auto valueLength = image.U16(at + 2);
  if (!length || !valueLength || *length > size || !image.Has(at, *length)) {
    return base::Fail(Unreadable("version resource cut short"));
  }
  // The value starts after the 6-byte block header and the zero-terminated key, rounded up to 4
  // bytes: 6 + 16 * 2 = 38, rounded up to 40.
  const std::size_t value = at + ((6 + (kKey.size() + 1) * 2 + 3) & ~std::size_t{3});
  for (std::size_t i = 0; i <= kKey.size(); ++i) {
    const char16_t want = i < kKey.size() ? kKey[i] : u'\0';
    // A different key means this is no VS_VERSION_INFO block, which gives "" rather than an error.
    if (image.U16(at + 6 + i * 2) != want) return std::string();
  }
  // The fixed part must be at least 52 bytes and lie inside the block's own length.
  if (*valueLength < kFixedInfoSize || value + kFixedInfoSize > at + *length) return std::string();
  if (image.U32(value) != kFixedSignature) return std::string();
  const std::uint32_t high = image.U32(value + 8).value_or(0);
  const std::uint32_t low = image.U32(value + 12).value_or(0);
  return fmt::format("{}.{}.{}.{}", high >> 16U, high & 0xFFFFU, low >> 16U, low & 0xFFFFU);
}

}  // namespace

base::Result<std::string> FileVersionOfImage(std::span<const std::byte> bytes) {
  const Bytes image(bytes);
  const auto layout = ReadLayout(image);
  // Bytes that are not a PE image, or that have no resource table, give "" without an error.
  if (!layout || layout->resourceRVA == 0) return std::string();
  const auto root = FileOffset(*layout, layout->resourceRVA);
  if (!root) return base::Fail(Unreadable("resource section outside the file"));
  auto dataEntry = VersionDataEntry(image, root->first);
  if (!dataEntry) return base::Fail(std::move(dataEntry.error()));
  const std::optional<std::uint32_t> entryOffset = *dataEntry;
  if (!entryOffset) return std::string();  // no version resource
  // The data entry is relative to the root, but its first field is an RVA, so the data itself is
  // found through FileOffset again.
  const std::size_t entry = root->first + *entryOffset;
  const auto dataRVA = image.U32(entry);
  const auto dataSize = image.U32(entry + 4);
  if (!dataRVA || !dataSize) return base::Fail(Unreadable("resource data entry outside the file"));
  const auto data = FileOffset(*layout, *dataRVA);
  // The declared size must fit within the bytes left in the data's section, so FixedVersion never
  // looks past the section.
  if (!data || *dataSize > data->second) {
    return base::Fail(Unreadable("version resource outside the file"));
  }
  return FixedVersion(image, data->first, *dataSize);
}

}  // namespace stintra::syscalls::posix
