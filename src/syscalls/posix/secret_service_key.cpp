#include "syscalls/posix/secret_service_key.h"

#include <libsecret/secret.h>

#include <memory>

namespace stintra::syscalls::posix {
namespace {

constexpr char kPurposeAttribute[] = "purpose";
constexpr char kPurpose[] = "data-protection";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

SecretSchema KeySchema() {
  SecretSchema schema{};
  schema.name = "org.stintra.DataProtectionKey";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

base::Error Unavailable(GError* error) {
  const std::unique_ptr<GError, GErrorFree> owned(error);
  return base::Error::Of(kErrSecretServiceUnavailable, owned->message);
}

// The stored key; null when there is none.
base::Result<ValuePtr> Lookup(const SecretSchema& schema) {
  GError* error = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(&schema, nullptr, &error, kPurposeAttribute,
                                                    kPurpose, static_cast<char*>(nullptr)));
  if (error != nullptr) return base::Fail(Unavailable(error));
  return value;
}

base::Status Store(const SecretSchema& schema, const SecretKey& key) {
  const ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.Bytes().data()),
                                        static_cast<gssize>(key.Bytes().size()),
                                        "application/octet-stream"));
  GError* error = nullptr;
  secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT,
                                    "Stintra data protection key", value.get(), nullptr, &error,
                                    kPurposeAttribute, kPurpose, static_cast<char*>(nullptr));
  if (error != nullptr) return base::Fail(Unavailable(error));
  return {};
}

base::Result<SecretKey> KeyOf(SecretValue& value) {
  gsize size = 0;
  const gchar* bytes = secret_value_get(&value, &size);
  auto key = SecretKey::FromBytes({reinterpret_cast<const std::byte*>(bytes), size});
  if (!key) {
    return base::Fail(
        base::Errorf("the Secret Service holds a data protection key of {} bytes, not {}", size,
                     SecretKey::kSize));
  }
  return std::move(*key);
}

}  // namespace

base::Result<SecretKey> SecretServiceKey() {
  const SecretSchema schema = KeySchema();
  auto stored = Lookup(schema);
  if (!stored) return base::Fail(std::move(stored.error()));
  if (*stored) return KeyOf(**stored);

  auto key = SecretKey::Random();
  if (!key) return base::Fail(std::move(key.error()));
  if (auto ok = Store(schema, *key); !ok) return base::Fail(std::move(ok.error()));
  // Another program may have stored its key at the same moment; the one kept is the one used.
  auto kept = Lookup(schema);
  if (!kept) return base::Fail(std::move(kept.error()));
  if (!*kept) {
    return base::Fail(
        base::Error::Of(kErrSecretServiceUnavailable, "the Secret Service did not keep the key"));
  }
  return KeyOf(**kept);
}

}  // namespace stintra::syscalls::posix
