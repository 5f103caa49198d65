#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "services/api_key_source.h"
#include "syscalls/data_protection.h"

namespace stintra::services {

// The store's file exists but cannot be opened for this user (not ours, or not JSON).
inline constexpr base::ErrorKind kErrTokensUnreadable{"token store unreadable"};
inline constexpr base::ErrorKind kErrTokenStorePathEmpty{"token store path is empty"};

struct CurrentUser {
  std::string id;
  std::string handle;
  std::string name;

  bool operator==(const CurrentUser&) const = default;
};

// White space trimmed from every field.
CurrentUser normaliseCurrentUser(const CurrentUser& user);
// All three fields blank.
bool IsEmptyUser(const CurrentUser& user);
nlohmann::json CurrentUserJson(const CurrentUser& user);

// Everything this PC keeps about the signed-in user and its own identity.
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;  // present means signed in
  std::int64_t AccessTokenExpiresAt = 0;
  std::string DeviceID;
  std::string DeviceName;
  std::string DeviceAPIKey;  // the ingest credential
  CurrentUser User;
};

// Compact JSON with the keys "at", "rt", "ate", "deviceId", "deviceName", "deviceApiKey",
// "currentUser", in that order, all always written.
std::string EncodeTokens(const Tokens& tokens);
// Missing keys keep their zero value; a key of the wrong type fails. Error texts never quote the
// input, which holds secrets.
base::Result<Tokens> DecodeTokens(std::string_view text);

// "Stintra/tokens.bin" in the user's roaming configuration folder; empty when that folder cannot
// be determined.
std::string DefaultTokenStorePath();

// The encrypted file of tokens, user and device identity. Every getter reads the file afresh;
// every change is one read-modify-write. Any thread may call any operation: mu_ serialises them
// all for their whole duration (no other lock is taken inside, and no callback runs under it).
// It is the connector service's source of the device API key.
class TokenStore final : public ApiKeySource {
 public:
  explicit TokenStore(std::string path);

  const std::string& Path() const { return path_; }

  // Missing file: empty tokens. Read, decrypt or parse failures are errors ("read tokens: …",
  // "decrypt tokens: …", "parse tokens: …"); the last two are also kErrTokensUnreadable.
  base::Result<Tokens> Load() const;
  // Loads, applies `change` and saves; a load failure writes nothing.
  base::Status Update(const std::function<void(Tokens&)>& change);
  // As Update, but an unreadable file is moved aside (one warning line) and the change applied
  // to empty tokens: a fresh sign-in must not be blocked by a damaged or foreign file.
  base::Status UpdateReplacingDamaged(const std::function<void(Tokens&)>& change);

  base::Result<std::string> GetAccessToken() const;
  base::Result<std::string> GetRefreshToken() const;
  base::Result<std::int64_t> GetExpiresAt() const;
  base::Result<std::string> GetDeviceID() const;
  base::Result<std::string> GetDeviceName() const;
  base::Result<bool> HasDeviceAPIKey() const;
  base::Result<CurrentUser> GetCurrentUser() const;

  base::Status SetTokens(std::string accessToken, std::string refreshToken, std::int64_t expiresAt);
  // Stores the user normalised. When a different user takes the place of a known one, the
  // previous user's device API key is cleared with it, so telemetry never goes to the wrong
  // account.
  base::Status SetCurrentUser(const CurrentUser& user);
  base::Status ClearCurrentUser();
  // Deletes the file; a missing file is fine. Works on any file, damaged or not.
  base::Status Clear();

  // ApiKeySource: the device API key, trimmed (empty when there is none); clearing it after
  // ingest refused it; the signed-in user.
  base::Result<std::string> DeviceApiKey() override;
  base::Status ClearDeviceApiKey() override;
  base::Result<SignedInUser> SignedIn() override;
  base::Status SetDevice(std::string deviceID, std::string deviceName, std::string apiKey);

 private:
  base::Result<Tokens> LoadLocked() const;
  base::Status SaveLocked(const Tokens& tokens) const;
  base::Status MoveDamagedAsideLocked(const base::Error& why) const;
  template <typename T>
  base::Result<T> Get(T Tokens::*field) const;

  const std::string path_;
  const syscalls::DataProtector protector_;
  mutable std::mutex mu_;
};

// The user whose id differs from the known previous one (or, without ids, whose handle differs).
bool IsDifferentUser(const CurrentUser& previous, const CurrentUser& next);

}  // namespace stintra::services
