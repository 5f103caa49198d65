#pragma once

// Writes one JSON document straight into a string, member by member, for records written often
// enough that building a document tree first would cost more than the record's other work.
// Members come in the order the caller gives; to match what a tree of the same record dumps,
// give them in name order.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace stintra::services {

class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  // One object of about `bytes` characters, whose members `writeMembers` writes.
  template <typename WriteMembers>
  static std::string Document(std::size_t bytes, const WriteMembers& writeMembers) {
    std::string out;
    out.reserve(bytes);
    JsonTextWriter w(out);
    w.Open();
    writeMembers(w);
    w.Close();
    return out;
  }

  void Open() {
    out_ += '{';
    first_ = true;
  }
  void Close() {
    out_ += '}';
    first_ = false;
  }
  // An array member whose elements `writeOne` writes (a value or a whole object).
  template <typename Range, typename WriteOne>
  void Array(std::string_view name, const Range& items, const WriteOne& writeOne) {
    Name(name);
    out_ += '[';
    first_ = true;
    for (const auto& item : items) {
      if (!first_) out_ += ',';
      first_ = false;
      writeOne(item);
    }
    out_ += ']';
    first_ = false;
  }
  // Array for a list that may be absent, which is null.
  template <typename Range, typename WriteOne>
  void NullableArray(std::string_view name, const std::optional<Range>& items,
                     const WriteOne& writeOne) {
    if (items) {
      Array(name, *items, writeOne);
    } else {
      Name(name);
      out_ += "null";
    }
  }
  void Name(std::string_view name) {
    // Our own names: nothing to escape. Written in one go, as this runs for every member.
    const bool comma = !first_;
    first_ = false;
    Put(name.size() + 4, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = std::copy(name.begin(), name.end(), p);
      *p++ = '"';
      *p++ = ':';
      return p;
    });
  }

  // Real numbers as the shortest text that reads back as the same value; single-precision ones
  // as the shortest for the float, half the work and a third fewer bytes than the double they
  // widen to. Non-finite values are null, as a tree dumps them.
  template <typename Real>
  requires std::floating_point<Real>
  void Number(std::string_view name, Real v) {
    Name(name);
    RealValue(v);
  }
  template <typename Real>
  requires std::floating_point<Real>
  void RealValue(Real v) {
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    Append(v);
  }
  template <typename Int>
  requires std::integral<Int>
  void Integer(std::string_view name, Int v) {
    Name(name);
    Append(v);
  }
  void Bool(std::string_view name, bool v) {
    Name(name);
    out_ += v ? "true" : "false";
  }
  void Text(std::string_view name, const std::string& v) {
    Name(name);
    if (std::ranges::all_of(v, IsPlain)) {
      Put(v.size() + 2, [&v](char* p) {
        *p++ = '"';
        p = std::copy(v.begin(), v.end(), p);
        *p++ = '"';
        return p;
      });
      return;
    }
    // Escapes, and text that is not UTF-8 repaired, the way a tree dumps them.
    out_ += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  // Printable ASCII that JSON writes as it is.
  static bool IsPlain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

  // Writes at most `most` characters at the end through `fill`, which returns where it stopped.
  // The end is the size before the call: the length resize_and_overwrite hands its operation is
  // not the size asked for once the string grows (libstdc++ passes the new capacity).
  template <typename Fill>
  void Put(std::size_t most, const Fill& fill) {
    const std::size_t end = out_.size();
    out_.resize_and_overwrite(end + most, [&](char* p, std::size_t /*capacity*/) {
      return static_cast<std::size_t>(fill(p + end) - p);
    });
  }

  template <typename Number>
  void Append(Number v) {
    constexpr std::size_t kMost = 32;  // the longest float, double or 64-bit integer is shorter
    Put(kMost, [v](char* p) {
      const auto [end, ec] = std::to_chars(p, p + kMost, v);
      return ec == std::errc() ? end : p;
    });
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace stintra::services
