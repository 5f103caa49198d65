#include "services/hand_over_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "services/auth_text.h"
#include "services/secret_text.h"

namespace stintra::services {

namespace fs = std::filesystem;

base::Result<std::string> WriteHandOverKey(const std::string& path) {
  auto key = RandomSecretText();
  if (!key) return base::Fail(base::Error::Wrap("hand-over key", key.error()));
  const std::string temporary = path + ".tmp";
  std::error_code ec;
  fs::remove(temporary, ec);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // Owner-only before the key is written: the folder is private too, this is the second lock.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (!out || ec) return base::Fail(base::Errorf("hand-over key {}: cannot be written", path));
    out << *key << '\n';
    if (!out.flush()) return base::Fail(base::Errorf("hand-over key {}: cannot be written", path));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return base::Fail(base::Errorf("hand-over key {}: cannot be written", path));
  }
  return key;
}

base::Result<std::string> ReadHandOverKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string key;
  if (!in || !std::getline(in, key)) {
    return base::Fail(base::Errorf("hand-over key {}: none", path));
  }
  key = TrimSpace(key);
  if (key.empty()) return base::Fail(base::Errorf("hand-over key {}: empty", path));
  return key;
}

std::string HandOverProof(std::string_view key, std::string_view challenge) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac.data(),
       &size);
  return Base64Url(mac.data(), size);
}

}  // namespace stintra::services
