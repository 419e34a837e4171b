#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "support/temp_dir.hpp"
#include "tls/identity.hpp"
#include "tls/stream.hpp"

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

// The server's TLS stream against Asio's own client over loopback: large writes that fill the
// socket, a gathered batch that is still growing while its flush waits for the socket, reading,
// and a peer that leaves without a close_notify.
TEST(TlsStream, CarriesLargeWritesAndGatheredBatchesInOrder) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  test::TempDir dir;
  auto ctx = load_or_create_tls_identity(dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(ctx) << ctx.error().to_string();

  auto pattern = [](std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
  };
  // More than loopback's socket buffers hold, so writes have to wait for the reader.
  const std::string big = pattern(16u << 20, 1), batch = pattern(16u << 20, 2);
  asio::io_context server_io(1);
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  boost::system::error_code handshake_ec, read_ec, last_read_ec;
  std::string received;
  bool flush_waited = false;
  asio::co_spawn(
      server_io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Stream s(co_await acceptor.async_accept(asio::use_awaitable), **ctx);
        std::tie(handshake_ec) = co_await s.async_handshake(asio::as_tuple(asio::use_awaitable));
        if (handshake_ec) co_return;
        co_await asio::async_write(s, asio::buffer(big), asio::use_awaitable);
        s.gather();
        co_await asio::async_write(s, asio::buffer(batch), asio::use_awaitable);
        bool flushed = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
          co_await s.async_flush(asio::use_awaitable);
          flushed = true;
        }, asio::detached);
        asio::steady_timer timer(ex);
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        flush_waited = !flushed;
        co_await asio::async_write(s, asio::buffer(std::string_view("tail")), asio::use_awaitable);
        while (!flushed) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        received.resize(5);
        std::tie(read_ec, std::ignore) =
            co_await asio::async_read(s, asio::buffer(received), asio::as_tuple(asio::use_awaitable));
        char more;
        std::tie(last_read_ec, std::ignore) =
            co_await s.async_read_some(asio::buffer(&more, 1), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  std::thread server([&] { server_io.run(); });

  asio::io_context client_io;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> client(client_io, client_ctx);
  client.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  client.handshake(asio::ssl::stream_base::client);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's writes wait meanwhile
  std::string got(big.size() + batch.size() + 4, '\0');
  asio::read(client, asio::buffer(got));
  asio::write(client, asio::buffer(std::string_view("hello")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.lowest_layer().close();  // no close_notify
  server.join();

  EXPECT_FALSE(handshake_ec) << handshake_ec.message();
  EXPECT_TRUE(got == big + batch + "tail") << "bytes lost or out of order";
  EXPECT_TRUE(flush_waited) << "the flush should have had to wait for the reader";
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(last_read_ec, asio::ssl::error::stream_truncated) << last_read_ec.message();
}

}  // namespace
}  // namespace kestrin::tls
