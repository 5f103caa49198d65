#pragma once

// Offsets of the published records, computed from their field sequences the way a C compiler
// lays a struct out, so each table is written once, in the order the simulator declares it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace stintra::simfeed {

// One member of a record: element width, natural alignment, element count.
struct Field {
  std::string_view name;
  std::size_t size = 0;
  std::size_t align = 1;
  std::size_t count = 1;
};

constexpr Field U8(std::string_view name, std::size_t count = 1) {
  return {name, 1, 1, count};
}
constexpr Field I8(std::string_view name, std::size_t count = 1) {
  return {name, 1, 1, count};
}
constexpr Field Char(std::string_view name, std::size_t count) {
  return {name, 1, 1, count};
}
constexpr Field U16(std::string_view name, std::size_t count = 1) {
  return {name, 2, 2, count};
}
constexpr Field I16(std::string_view name, std::size_t count = 1) {
  return {name, 2, 2, count};
}
// A UTF-16 text of `count` units (wchar_t on Windows).
constexpr Field WChar(std::string_view name, std::size_t count) {
  return {name, 2, 2, count};
}
constexpr Field U32(std::string_view name, std::size_t count = 1) {
  return {name, 4, 4, count};
}
constexpr Field I32(std::string_view name, std::size_t count = 1) {
  return {name, 4, 4, count};
}
constexpr Field F32(std::string_view name, std::size_t count = 1) {
  return {name, 4, 4, count};
}
constexpr Field U64(std::string_view name, std::size_t count = 1) {
  return {name, 8, 8, count};
}
constexpr Field I64(std::string_view name, std::size_t count = 1) {
  return {name, 8, 8, count};
}
constexpr Field F64(std::string_view name, std::size_t count = 1) {
  return {name, 8, 8, count};
}
// Three doubles (x, y, z).
constexpr Field Vec3(std::string_view name, std::size_t count = 1) {
  return {name, 24, 8, count};
}

namespace detail {
// Deliberately not constexpr: reaching it during constant evaluation is a compile error.
inline std::size_t UnknownField() {
  return 0;
}
}  // namespace detail

// A record laid out under `#pragma pack(pack)`: each field starts at the next multiple of
// min(alignment, pack); the size is rounded up to the largest such alignment.
template <std::size_t N>
class Layout {
 public:
  constexpr Layout(std::size_t pack, const std::array<Field, N>& fields) : fields_(fields) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t a = std::min(fields_[i].align, pack);
      at = (at + a - 1) / a * a;
      offsets_[i] = at;
      at += fields_[i].size * fields_[i].count;
      align_ = std::max(align_, a);
    }
    size_ = (at + align_ - 1) / align_ * align_;
  }

  // Only usable at compile time, so a misspelt name never reaches a running program.
  consteval std::size_t Offset(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields_[i].name == name) return offsets_[i];
    }
    return detail::UnknownField();
  }
  // Offset of element `index` of an array field.
  consteval std::size_t Offset(std::string_view name, std::size_t index) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields_[i].name == name) {
        return index < fields_[i].count ? offsets_[i] + index * fields_[i].size
                                        : detail::UnknownField();
      }
    }
    return detail::UnknownField();
  }
  constexpr std::size_t Size() const { return size_; }
  constexpr std::size_t Align() const { return align_; }

 private:
  std::array<Field, N> fields_;
  std::array<std::size_t, N> offsets_{};
  std::size_t size_ = 0;
  std::size_t align_ = 1;
};

template <typename... F>
constexpr Layout<sizeof...(F)> MakeLayout(std::size_t pack, F... fields) {
  return Layout<sizeof...(F)>(pack, std::array<Field, sizeof...(F)>{fields...});
}

// A record used as a member of another.
template <std::size_t N>
constexpr Field Nested(std::string_view name, const Layout<N>& inner, std::size_t count = 1) {
  return {name, inner.Size(), inner.Align(), count};
}

}  // namespace stintra::simfeed
