// The user's data protection: no description, no extra entropy, no prompt, flags 0, so only
// the same Windows user can open what was protected.

#include "syscalls/data_protection.h"

#include <climits>

#include "syscalls/win32/local_memory.h"
#include "syscalls/win32/system_error.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::syscalls {
namespace {

base::Error SystemError(std::string_view function, DWORD code) {
  return base::Error::Wrap(function, base::Error(win32::SystemErrorText(code)));
}

// `data` as the system's blob record; fails for more than a DWORD can count.
base::Result<DATA_BLOB> BlobOf(std::string_view data, std::string_view function) {
  if (data.size() > MAXDWORD) return base::Fail(SystemError(function, ERROR_INVALID_PARAMETER));
  auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return DATA_BLOB{static_cast<DWORD>(data.size()), bytes};
}

}  // namespace

// Nothing is kept between calls: the system holds the user's keys.
struct DataProtector::State {};

DataProtector::DataProtector() = default;
DataProtector::DataProtector(DataProtector&& other) noexcept = default;
DataProtector& DataProtector::operator=(DataProtector&& other) noexcept = default;
DataProtector::~DataProtector() = default;

base::Result<std::string> DataProtector::Protect(std::string_view data) const {
  auto in = BlobOf(data, "CryptProtectData");
  if (!in) return base::Fail(std::move(in.error()));
  DATA_BLOB out{};
  if (!CryptProtectData(&*in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return base::Fail(SystemError("CryptProtectData", GetLastError()));
  }
  const win32::LocalMemory owned(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

base::Result<std::string> DataProtector::Unprotect(std::string_view blob) const {
  auto in = BlobOf(blob, "CryptUnprotectData");
  if (!in) return base::Fail(std::move(in.error()));
  DATA_BLOB out{};
  if (!CryptUnprotectData(&*in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return base::Fail(SystemError("CryptUnprotectData", GetLastError()));
  }
  const win32::LocalMemory owned(out.pbData);
  std::string data(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's copy of the plaintext is wiped before it goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  return data;
}

}  // namespace stintra::syscalls
