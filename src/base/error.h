#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace stintra::base {

// The identity of a known error. Declare one per recognisable failure as an
// `inline constexpr ErrorKind` and create errors of it with `Error::Of`; callers then test
// for it through any number of wrapping prefixes with `Error::Is`.
struct ErrorKind {
  std::string_view text;
};

// An error value: a message, an optional wrapped cause and an optional identity.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error of a known kind whose message is the kind's text.
  static Error Of(const ErrorKind& kind) { return Error(std::string(kind.text), &kind); }
  // An error of a known kind with a message of its own.
  static Error Of(const ErrorKind& kind, std::string message) {
    return Error(std::move(message), &kind);
  }
  // "<context>: <inner message>", keeping `inner` recognisable.
  static Error Wrap(std::string_view context, Error inner);
  // A message of its own that keeps `inner` recognisable (the %w of a format).
  static Error WrapMessage(std::string message, Error inner);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const;

 private:
  Error(std::string message, const ErrorKind* kind) : message_(std::move(message)), kind_(kind) {}

  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error::Of(kind));
}

// Builds an error from a format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace stintra::base

template <>
struct fmt::formatter<stintra::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const stintra::base::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
