#pragma once

// Test support: ticks and whole mappings laid out byte by byte from the published layout, so a
// test states exactly the memory a reader sees.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/iracing/layout.h"
#include "connectors/iracing/snapshot.h"

namespace stintra::connectors::iracing::testing {

// A tick buffer with its variable table: each variable added is appended to the buffer.
class TickBuilder {
 public:
  TickBuilder& Add(std::string_view name, std::int32_t type, std::span<const double> values) {
    VarHeader v;
    v.Type = type;
    v.Offset = static_cast<std::int32_t>(bytes_.size());
    v.Count = static_cast<std::int32_t>(values.size());
    v.Name = std::string(name);
    const std::int64_t size = ElementSize(type) == 0 ? 4 : ElementSize(type);
    bytes_.resize(bytes_.size() + static_cast<std::size_t>(size) * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      Store(type, static_cast<std::size_t>(v.Offset + static_cast<std::int64_t>(i) * size),
            values[i]);
    }
    vars_[v.Name] = v;
    return *this;
  }
  TickBuilder& Float(std::string_view name, double v) { return Add(name, kFloat, {&v, 1}); }
  TickBuilder& Double(std::string_view name, double v) { return Add(name, kDouble, {&v, 1}); }
  TickBuilder& Int(std::string_view name, double v) { return Add(name, kInt, {&v, 1}); }
  TickBuilder& Bool(std::string_view name, double v) { return Add(name, kBool, {&v, 1}); }
  // A description whose values lie elsewhere: out of range, huge counts, odd types.
  TickBuilder& Raw(VarHeader v) {
    vars_[v.Name] = v;
    return *this;
  }

  // The snapshot borrows this builder's bytes.
  Snapshot Build() const {
    return Snapshot{1, Header{}, std::make_shared<const VarTable>(vars_), bytes_};
  }

 private:
  void Store(std::int32_t type, std::size_t at, double v) {
    switch (type) {
      case kChar:
      case kBool: {
        const auto b = static_cast<std::uint8_t>(v);
        std::memcpy(bytes_.data() + at, &b, 1);
        break;
      }
      case kInt:
      case kBitField: {
        const auto i = static_cast<std::int32_t>(v);
        std::memcpy(bytes_.data() + at, &i, 4);
        break;
      }
      case kFloat: {
        const auto f = static_cast<float>(v);
        std::memcpy(bytes_.data() + at, &f, 4);
        break;
      }
      case kDouble:
        std::memcpy(bytes_.data() + at, &v, 8);
        break;
      default:
        break;
    }
  }

  VarTable vars_;
  std::vector<std::byte> bytes_;
};

// A whole mapping written field by field at the published offsets.
class Image {
 public:
  explicit Image(std::size_t size = static_cast<std::size_t>(kMappingSize)) : bytes_(size) {}

  template <typename T>
  Image& Put(std::size_t at, T value) {
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
    return *this;
  }
  Image& Text(std::size_t at, std::string_view text) {
    std::memcpy(bytes_.data() + at, text.data(), text.size());
    return *this;
  }

  // Header fields by their offsets.
  Image& Status(std::int32_t v) { return Put(4, v); }
  Image& SessionInfo(std::int32_t update, std::int32_t offset, std::int32_t len) {
    return Put(12, update).Put(16, len).Put(20, offset);
  }
  Image& VarTableAt(std::int32_t num_vars, std::int32_t offset) {
    return Put(24, num_vars).Put(28, offset);
  }
  Image& Buffers(std::int32_t num_buf, std::int32_t buf_len) {
    return Put(32, num_buf).Put(36, buf_len);
  }
  Image& VarBuf(std::size_t k, std::int32_t tick, std::int32_t offset) {
    return Put(48 + 16 * k, tick).Put(52 + 16 * k, offset);
  }
  // Description `i` of a table at `table`; `name` is written as given, without adding a zero.
  Image& Var(std::size_t table, std::size_t i, std::string_view name, std::int32_t type,
             std::int32_t offset, std::int32_t count = 1) {
    const std::size_t at = table + i * kVarHeaderSize;
    return Put(at, type).Put(at + 4, offset).Put(at + 8, count).Text(at + 16, name);
  }

  std::span<const std::byte> View() const { return bytes_; }
  std::span<std::byte> Bytes() { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace stintra::connectors::iracing::testing
