/*
 * Checks SPKIPin against the openssl command-line tool, then checks PinCheck's acceptance of a
 * leaf-plus-intermediate chain under various pin lists, using the CertChain fixture. It also
 * checks that Config without pins adds no peer check and stays on TLS.
 */
#include "ingest/tlspin/tlspin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ingest/testing/cert_chain.h"

namespace stintra::ingest::tlspin {
namespace {

// The pin of a PEM certificate as the openssl command computes it.
std::string OpensslPin(const std::string& pem_file) {
  // Extracts the public key, re-encodes it as DER, hashes it with SHA-256 and Base64-encodes it.
  // The -A flag keeps the output on one line with no trailing newline.
  const std::string cmd = "openssl x509 -in " + pem_file +
                          " -pubkey -noout | openssl pkey -pubin -outform der"
                          " | openssl dgst -sha256 -binary | openssl base64 -A";
  std::string out;
  // If popen fails, the result is empty and the equality check in the test fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
      out += buf;
    pclose(p);
  }
  return out;
}

TEST(TlsPinTest, PinIsTheBase64Sha256OfTheSubjectPublicKeyInfo) {
  testing::CertChain chain;
  auto pin = SPKIPin(chain.RootDer());
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->size(), 44u);
  EXPECT_EQ(*pin, OpensslPin(chain.Path("root.pem")));
  EXPECT_FALSE(SPKIPin("not a certificate"));
}

TEST(TlsPinTest, AcceptsWhenAnyPresentedCertificateIsPinned) {
  testing::CertChain chain;
  const std::string leaf = *SPKIPin(chain.LeafDer());
  const std::string inter = *SPKIPin(chain.IntermediateDer());
  const std::string other = *SPKIPin(chain.OtherDer());
  // The chain is presented leaf first, then intermediate. The root is never presented, so only
  // these two can match.
  const std::vector<std::string> presented = {chain.LeafDer(), chain.IntermediateDer()};
  const struct {
    const char* name;
    std::vector<std::string> pins;
    bool accepted;
  } cases[] = {
      {"leaf", {leaf}, true},
      {"intermediate only", {inter}, true},
      {"unknown pin", {other}, false},
      {"duplicates and an unknown pin", {other, inter, inter}, true},
      {"garbage", {"not-a-pin"}, false},
  };
  for (const auto& c : cases) {
    auto result = PinCheck(c.pins)(presented);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().Message(), "tlspin: no pinned SPKI matched server chain") << c.name;
    }
  }
  // An empty pin list leaves peer_check unset, so only the usual verification runs.
  EXPECT_FALSE(Config({}).peer_check) << "no pins: ordinary verification alone";
  EXPECT_FALSE(Config({}).cleartext);
}

}  // namespace
}  // namespace stintra::ingest::tlspin
