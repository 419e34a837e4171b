// The TLS client context of the bench clients: the agent's certificate is self-signed and the
// clients measure, they do not authenticate.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace kestrin::bench {

inline boost::asio::ssl::context& tls_client() {
  static boost::asio::ssl::context ctx = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_verify_mode(boost::asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

}  // namespace kestrin::bench
