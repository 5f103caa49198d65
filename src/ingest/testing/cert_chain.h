#pragma once

// Test fixture: a root CA, an intermediate CA and a leaf for 127.0.0.1 / localhost, made with
// OpenSSL at test time into a fresh temporary folder (no key is ever committed).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace stintra::ingest::testing {

class CertChain {
 public:
  // Files: root.pem (trust anchor), chain.pem (leaf then intermediate), key.pem (leaf key),
  // expired.pem (the same chain with a leaf of the same key that expired yesterday).
  // `other_root` makes a second, unrelated root (other.pem) whose chain the server never sends.
  CertChain() {
    char tmpl[] = "/tmp/stintra-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Key root_key = NewKey(), inter_key = NewKey(), leaf_key = NewKey(), other_key = NewKey();
    Cert root = Make("Stintra Test Root", root_key.get(), nullptr, root_key.get(), true);
    Cert inter =
        Make("Stintra Test Intermediate", inter_key.get(), root.get(), root_key.get(), true);
    Cert leaf = Make("localhost", leaf_key.get(), inter.get(), inter_key.get(), false);
    Cert other = Make("Unrelated Root", other_key.get(), nullptr, other_key.get(), true);
    Cert expired = Make("localhost", leaf_key.get(), inter.get(), inter_key.get(), false, -48);
    WriteCerts("root.pem", {root.get()});
    WriteCerts("chain.pem", {leaf.get(), inter.get()});
    WriteCerts("expired.pem", {expired.get(), inter.get()});
    WriteCerts("other.pem", {other.get()});
    FILE* f = std::fopen(Path("key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    root_der_ = Der(root.get());
    inter_der_ = Der(inter.get());
    leaf_der_ = Der(leaf.get());
    other_der_ = Der(other.get());
  }
  ~CertChain() { std::filesystem::remove_all(dir_); }
  CertChain(const CertChain&) = delete;
  CertChain& operator=(const CertChain&) = delete;

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  const std::string& RootDer() const { return root_der_; }
  const std::string& IntermediateDer() const { return inter_der_; }
  const std::string& LeafDer() const { return leaf_der_; }
  const std::string& OtherDer() const { return other_der_; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static Key NewKey() { return Key(EVP_EC_gen("P-256")); }

  static void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // A certificate valid from an hour before `fromHours` (relative to now) for a day.
  Cert Make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
            long fromHours = 0) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), (fromHours - 1) * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), (fromHours + 24) * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    if (ca) {
      AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
      AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
      AddExt(cert.get(), issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
  }

  void WriteCerts(const std::string& file, std::initializer_list<X509*> certs) const {
    FILE* f = std::fopen(Path(file).c_str(), "w");
    for (X509* c : certs)
      PEM_write_X509(f, c);
    std::fclose(f);
  }

  static std::string Der(X509* cert) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509(cert, &buf);
    std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
    return out;
  }

  std::filesystem::path dir_;
  long serial_ = 0;
  std::string root_der_, inter_der_, leaf_der_, other_der_;
};

}  // namespace stintra::ingest::testing
