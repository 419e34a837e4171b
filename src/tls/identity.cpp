/*
 * Loads the TLS server identity, creating one first when either file is missing. A new identity is
 * an EC P-256 key with a self-signed certificate, valid from one day ago for 3650 days, written as
 * PEM with the key readable by its owner only. Both files are then read back and split into PEM
 * sections. The certificate sections form the chain, the first one being the leaf, and the first
 * PRIVATE KEY section is the key. The resulting asio server context accepts TLS 1.2 through 1.3
 * and checks that the key matches the leaf.
 */
#include "tls/identity.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kestrin::tls {
namespace {

constexpr std::string_view kTarget = "kestrin_windows_agent::tls";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The OpenSSL error queue as one message (and cleared).
std::string openssl_errors() {
  std::string out;
  // Entries are popped oldest first. "unknown error" covers a failure that queued nothing.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer; the std::string copies the bytes before the BIO
  // is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

struct GeneratedPair {
  std::string cert_pem;
  std::string key_pem;
};

Result<GeneratedPair> generate_self_signed() {
  // The queue is cleared first so that a failure reports only errors from this generation.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error(openssl_errors());
  X509Ptr cert(X509_new());
  if (!cert) return Error(openssl_errors());

  std::array<std::uint8_t, 16> serial_bytes{};
  platform::random_bytes(serial_bytes);
  // Clearing the top bit of the first big-endian byte keeps the 128-bit value below 2^127.
  serial_bytes[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial = BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr);
  bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  // BN_to_ASN1_INTEGER fills the certificate's own serial, so the BIGNUM is freed here whether or
  // not that worked. BN_free accepts null.
  BN_free(serial);

  // Each step runs only while all earlier steps succeeded. The value 2 means X.509 version 3.
  ok = ok && X509_set_version(cert.get(), 2);
  // notBefore is set 86400 seconds back, so a peer whose clock is up to a day behind still sees
  // the certificate as valid. notAfter is 3650 days ahead.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  ok = ok && X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Kestrin Agent"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed with its own key below.
  ok = ok && X509_set_issuer_name(cert.get(), name);
  ok = ok && X509_set_pubkey(cert.get(), key.get());
  if (ok) {
    // The subjectAltName carries two DNS names: kLocalHostName and localhost.
    std::string san = std::string("DNS:") + kLocalHostName + ",DNS:localhost";
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject of the extension context.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    ok = ext && X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores its own copy, so the local extension is freed on every path. Freeing
    // null does nothing.
    X509_EXTENSION_free(ext);
  }
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Error(openssl_errors());

  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // The key is written as unencrypted PKCS#8, whose PEM label is "PRIVATE KEY", the label the
  // loader searches for.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return Error(openssl_errors());
  }
  // Both texts are copied out before the BIOs are freed at the end of the scope.
  return GeneratedPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

Result<void> create_parent(const std::filesystem::path& p, const char* what) {
  auto parent = p.parent_path();
  // A bare filename has no parent directory to create.
  if (parent.empty()) return Ok{};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(platform::os_error_text(ec)).context(what);
  return Ok{};
}

// The DER bodies of every PEM section labelled `label`, in file order. Other sections are skipped;
// a malformed section is an error.
Result<std::vector<std::string>> pem_sections(const std::string& text, std::string_view label) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Error(openssl_errors());
  std::vector<std::string> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading stops at the first failure. A missing BEGIN line means the end of the text; any
    // other failure is a parse error.
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
      auto err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // no further section
      }
      return Error(openssl_errors());
    }
    // Only exact label matches are kept. Example: a key file holding only "EC PRIVATE KEY" yields
    // nothing and later fails as having no key.
    if (label == name) out.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    // PEM_read_bio allocates name, header and data for each section, and they are freed whether or
    // not the section was kept.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

Result<std::shared_ptr<boost::asio::ssl::context>> build_context(const std::vector<std::string>& chain,
                                                                  const std::string& key_der) {
  ERR_clear_error();
  auto fail = [] { return Error(openssl_errors()).context("failed to build TLS server configuration"); };
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // Protocol versions below TLS 1.2 and above TLS 1.3 are refused.
  if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION))
    return fail();
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // Idle connections give their record buffers back (about 34 KiB each) instead of keeping them.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chain[i].data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!cert) return fail();
    // The first certificate is the leaf; later ones join the chain in file order. Both calls take
    // their own reference, so the local X509Ptr can still free its copy.
    bool ok = i == 0 ? SSL_CTX_use_certificate(native, cert.get()) == 1
                     : SSL_CTX_add1_chain_cert(native, cert.get()) == 1;
    if (!ok) return fail();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key_der.data());
  // The key type is detected from the DER itself.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
  // SSL_CTX_check_private_key turns a key that does not match the leaf into an error here rather
  // than at handshake time.
  if (!key || SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    return fail();
  return ctx;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> load_or_create_tls_identity(const std::filesystem::path& cert_path,
                                                                                const std::filesystem::path& key_path) {
  // When only one of the two files exists, a fresh pair is still generated and written over both
  // paths.
  if (!metadata_readable(cert_path) || !metadata_readable(key_path)) {
    if (auto r = create_parent(cert_path, "failed to create cert directory"); !r) return std::move(r).error();
    if (auto r = create_parent(key_path, "failed to create key directory"); !r) return std::move(r).error();
    auto pair = generate_self_signed();
    if (!pair) return pair.error().context("failed to generate self-signed cert");
    // The certificate is written before the key. A failure at either write returns before any
    // reading.
    if (auto r = platform::write_file_atomic(cert_path, pair->cert_pem); !r)
      return r.error().context("failed to write cert file");
    // The private key is readable by its owner only.
    if (auto r = platform::write_file_atomic(key_path, pair->key_pem, platform::FileAccess::owner_only); !r)
      return r.error().context("failed to write key file");
    log::info(kTarget, "generated self-signed TLS certificate", {{"cert", cert_path}, {"key", key_path}});
  }

  auto cert_text = platform::read_file(cert_path);
  if (!cert_text) return cert_text.error().context("cannot open cert file");
  auto key_text = platform::read_file(key_path);
  if (!key_text) return key_text.error().context("cannot open key file");

  // The chain must hold at least one certificate, and only the first key section is used.
  auto chain = pem_sections(*cert_text, "CERTIFICATE");
  if (!chain) return chain.error().context("failed to parse cert chain");
  if (chain->empty()) return Error("no certificates found in " + log::path_text(cert_path));
  auto keys = pem_sections(*key_text, "PRIVATE KEY");
  if (!keys) return keys.error().context("failed to parse private key");
  if (keys->empty()) return Error("no PKCS8 private key found in " + log::path_text(key_path));
  return build_context(*chain, keys->front());
}

}  // namespace kestrin::tls
