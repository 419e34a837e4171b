// The agent's TLS identity: a certificate chain and a PKCS#8 key from two PEM files, created as a
// self-signed ECDSA P-256 pair on first use.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>

#include "base/result.hpp"

namespace kestrin::tls {

// The single-label local host name put into generated certificates, beside "localhost".
inline constexpr const char* kLocalHostName = "kestrin-agent.local";

// Loads the identity (generating both files when either is missing) and builds the TLS server
// context: TLS 1.2 and 1.3, no client certificate, the whole chain in file order.
Result<std::shared_ptr<boost::asio::ssl::context>> load_or_create_tls_identity(const std::filesystem::path& cert_path,
                                                                                const std::filesystem::path& key_path);

}  // namespace kestrin::tls
