#pragma once

// Connect error codes as recognisable errors.
//
// An error made by NewError reads "<code>: <message>" (or just "<code>") and stays recognisable
// by its code through any wrapping: `err.Is(connect::kErrUnauthenticated)`. AsConnectError finds
// the code and the peer's own message again.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::connect {

enum class Code : int {
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

inline constexpr base::ErrorKind kErrCanceled{"canceled"};
inline constexpr base::ErrorKind kErrUnknown{"unknown"};
inline constexpr base::ErrorKind kErrInvalidArgument{"invalid_argument"};
inline constexpr base::ErrorKind kErrDeadlineExceeded{"deadline_exceeded"};
inline constexpr base::ErrorKind kErrNotFound{"not_found"};
inline constexpr base::ErrorKind kErrAlreadyExists{"already_exists"};
inline constexpr base::ErrorKind kErrPermissionDenied{"permission_denied"};
inline constexpr base::ErrorKind kErrResourceExhausted{"resource_exhausted"};
inline constexpr base::ErrorKind kErrFailedPrecondition{"failed_precondition"};
inline constexpr base::ErrorKind kErrAborted{"aborted"};
inline constexpr base::ErrorKind kErrOutOfRange{"out_of_range"};
inline constexpr base::ErrorKind kErrUnimplemented{"unimplemented"};
inline constexpr base::ErrorKind kErrInternal{"internal"};
inline constexpr base::ErrorKind kErrUnavailable{"unavailable"};
inline constexpr base::ErrorKind kErrDataLoss{"data_loss"};
inline constexpr base::ErrorKind kErrUnauthenticated{"unauthenticated"};

// A client stream whose call the server has already ended: read the outcome with
// CloseAndReceive.
inline constexpr base::ErrorKind kErrEndOfStream{"end of stream"};

const base::ErrorKind& KindOf(Code code);
// "unauthenticated", ...
std::string_view CodeName(Code code);
std::optional<Code> CodeFromName(std::string_view name);
// The code a non-200 HTTP status stands for when the body names none.
Code CodeFromHttpStatus(long status);

base::Error NewError(Code code, std::string message);

struct ConnectError {
  Code code;
  std::string message;  // the peer's own message, without the code
};

// The Connect error that `err` is or wraps, if any.
std::optional<ConnectError> AsConnectError(const base::Error& err);

}  // namespace stintra::connect
