#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stintra::syscalls::win32 {

// UTF-8 to the zero-terminated UTF-16 the wide Windows calls take. Fails on invalid UTF-8 and
// on a zero character, which the callee would take for the end of the string.
base::Result<std::wstring> ToUtf16(std::string_view text);

// UTF-16 from the system to UTF-8; unpaired surrogates become U+FFFD.
std::string FromUtf16(std::wstring_view text);

}  // namespace stintra::syscalls::win32
