#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "tls/identity.hpp"

namespace kestrin::tls {
namespace {

namespace fs = std::filesystem;

TEST(TlsIdentity, FirstStartCreatesBothFilesAndLaterStartsReuseThem) {
  test::LogCapture logs;
  test::TempDir dir;
  auto cert = dir / "certs" / "dev-cert.pem", key = dir / "certs" / "dev-key.pem";
  auto ctx = load_or_create_tls_identity(cert, key);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  EXPECT_TRUE(logs.has({" INFO kestrin_windows_agent::tls: generated self-signed TLS certificate", "cert=", "key="}));
  auto pem = test::read_text(cert);
  EXPECT_NE(test::read_text(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  X509* leaf = SSL_CTX_get0_certificate((*ctx)->native_handle());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(leaf)), EVP_PKEY_EC);
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf, kLocalHostName, 0, 0, nullptr), 1);

  ASSERT_TRUE(load_or_create_tls_identity(cert, key));
  EXPECT_EQ(test::read_text(cert), pem) << "existing files are never modified";

  fs::remove(key);
  ASSERT_TRUE(load_or_create_tls_identity(cert, key));
  EXPECT_NE(test::read_text(cert), pem) << "a missing key regenerates both";
}

TEST(TlsIdentity, WholeChainInFileOrder) {
  test::TempDir a, b;
  ASSERT_TRUE(load_or_create_tls_identity(a / "c.pem", a / "k.pem"));
  ASSERT_TRUE(load_or_create_tls_identity(b / "c.pem", b / "k.pem"));
  test::write_text(a / "chain.pem", "junk before\n" + test::read_text(a / "c.pem") + test::read_text(b / "c.pem"));
  auto ctx = load_or_create_tls_identity(a / "chain.pem", a / "k.pem");
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get0_chain_certs((*ctx)->native_handle(), &extra);
  EXPECT_EQ(extra ? sk_X509_num(extra) : 0, 1);
}

TEST(TlsIdentity, Errors) {
  test::TempDir dir;
  ASSERT_TRUE(load_or_create_tls_identity(dir / "c.pem", dir / "k.pem"));
  test::TempDir other;
  ASSERT_TRUE(load_or_create_tls_identity(other / "c.pem", other / "k.pem"));
  // A traditional (non-PKCS#8) EC key.
  test::write_text(dir / "ec.pem", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBYz\n-----END EC PRIVATE KEY-----\n");
  test::write_text(dir / "bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  test::write_text(dir / "empty.pem", "nothing here\n");
  test::write_text(dir / "file", "x");
  struct Case {
    fs::path cert, key;
    std::string error;
  };
  const Case cases[] = {
      {dir / "c.pem", dir / "ec.pem", "no PKCS8 private key found in " + (dir / "ec.pem").string()},
      {dir / "empty.pem", dir / "k.pem", "no certificates found in " + (dir / "empty.pem").string()},
      {dir / "bad.pem", dir / "k.pem", "failed to parse cert chain: "},
      {dir / "c.pem", other / "k.pem", "failed to build TLS server configuration: "},
      {dir / "file" / "c.pem", dir / "k2.pem", "failed to create cert directory: "},
      {dir / "c3.pem", dir / "file" / "k.pem", "failed to create key directory: "},
  };
  for (const auto& c : cases) {
    auto r = load_or_create_tls_identity(c.cert, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
}

}  // namespace
}  // namespace kestrin::tls
