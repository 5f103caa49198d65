#include "connect/code.h"

#include <array>
#include <utility>

namespace stintra::connect {
namespace {

constexpr std::array<const base::ErrorKind*, 16> kKinds = {
    &kErrCanceled,           &kErrUnknown,       &kErrInvalidArgument,  &kErrDeadlineExceeded,
    &kErrNotFound,           &kErrAlreadyExists, &kErrPermissionDenied, &kErrResourceExhausted,
    &kErrFailedPrecondition, &kErrAborted,       &kErrOutOfRange,       &kErrUnimplemented,
    &kErrInternal,           &kErrUnavailable,   &kErrDataLoss,         &kErrUnauthenticated,
};

}  // namespace

const base::ErrorKind& KindOf(Code code) {
  const int i = static_cast<int>(code);
  if (i < 1 || i > static_cast<int>(kKinds.size())) return kErrUnknown;
  return *kKinds[static_cast<std::size_t>(i - 1)];
}

std::string_view CodeName(Code code) {
  return KindOf(code).text;
}

std::optional<Code> CodeFromName(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i]->text == name) return static_cast<Code>(i + 1);
  }
  return std::nullopt;
}

Code CodeFromHttpStatus(long status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

base::Error NewError(Code code, std::string message) {
  std::string text = message.empty() ? std::string(CodeName(code))
                                     : fmt::format("{}: {}", CodeName(code), message);
  return base::Error::WrapMessage(std::move(text),
                                  base::Error::Of(KindOf(code), std::move(message)));
}

std::optional<ConnectError> AsConnectError(const base::Error& err) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (!err.Is(*kKinds[i])) continue;
    // The innermost error of that kind carries the peer's message.
    const base::Error* node = &err;
    while (node->Cause() != nullptr && node->Cause()->Is(*kKinds[i]))
      node = node->Cause();
    return ConnectError{static_cast<Code>(i + 1), node->Message()};
  }
  return std::nullopt;
}

}  // namespace stintra::connect
