#include "agent/api_key.h"

#include <sys/stat.h>

#include <fstream>
#include <string_view>

#include "base/log.h"

namespace stintra::agent {

namespace {

std::string Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

}  // namespace

base::Result<std::string> ReadAPIKey(const std::optional<std::string>& keyFile,
                                     const EnvLookup& env) {
  if (keyFile) {
    std::ifstream in(*keyFile);
    if (!in) return base::Fail(base::Errorf("read API key file {:?}: cannot open it", *keyFile));
    std::string line;
    std::getline(in, line);
    std::string key = Trimmed(line);
    if (key.empty()) return base::Fail(base::Errorf("API key file {:?} is empty", *keyFile));
    struct stat st {};
    if (::stat(keyFile->c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      base::log::Printf("API key file {:?} can be read by other users; chmod 600 it", *keyFile);
    }
    return key;
  }
  if (auto fromEnv = env("STINTRA_API_KEY")) {
    std::string key = Trimmed(*fromEnv);
    if (!key.empty()) return key;
  }
  return base::Fail(
      "API key is missing: set STINTRA_API_KEY or pass --api-key-file PATH (or api_key_file in "
      "the configuration file)");
}

}  // namespace stintra::agent
