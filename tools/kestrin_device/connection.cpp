/*
 * Holds one client connection to the agent over WebSocket on TLS on TCP, driven by a private
 * io_context. open resolves, connects, does the TLS handshake, records the SHA-256 of the peer's
 * certificate as lowercase hex, and then does the WebSocket handshake. send, recv and close each
 * run a single asynchronous operation to completion through Impl::step. listen instead keeps a
 * read and a heartbeat write chained on the same context until its callback or an error stops
 * them. Every call shares one stream, one read buffer and one io_context, and blocks until its own
 * work is done.
 */
#include "connection.hpp"

#include <optional>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestrin::device {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Result<Url> parse_url(std::string_view url) {
  if (!url.starts_with("wss://")) return Error("the URL must start with wss://");
  url.remove_prefix(6);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return Error("the URL needs a port");
  Url u{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1))};
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  if (u.host.empty()) return Error("the URL needs a host");
  return u;
}

struct Connection::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{ioc, tls};
  beast::flat_buffer buffer;

  // Runs one asynchronous step to completion (each step carries its own deadline).
  template <class Start>
  beast::error_code step(std::chrono::milliseconds timeout, Start start) {
    // expires_after arms the TCP stream's own deadline, so a stalled operation completes with a
    // timeout error. restart is needed because the previous run() left the context stopped. If
    // run() returns without the handler having fired, the step counts as timed out.
    beast::error_code result;
    bool done = false;
    beast::get_lowest_layer(ws).expires_after(timeout);
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc.restart();
    ioc.run();
    if (!done) result = asio::error::timed_out;
    return result;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const Url& url, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // The agent's certificate is self-signed: it is checked by pinning its fingerprint instead.
  impl->tls.set_verify_mode(asio::ssl::verify_none);
  // Connections below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
  tcp::resolver resolver(impl->ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) return Error(ec.message()).context("cannot resolve " + url.host);
  auto& lowest = beast::get_lowest_layer(impl->ws);
  // The handler forwards only the error code and drops the endpoint that was connected.
  ec = impl->step(timeout, [&](auto h) { lowest.async_connect(endpoints, [h](beast::error_code e, auto) mutable { h(e); }); });
  if (ec) return Error(ec.message()).context("cannot connect to " + url.host + ":" + url.port);
  // Small messages go out at once instead of waiting for the previous one's acknowledgement.
  beast::error_code nodelay_ec;
  // A failure to set this option is ignored; the connection goes ahead without it.
  lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);
  // Sends the host name as SNI in the TLS handshake.
  SSL_set_tlsext_host_name(impl->ws.next_layer().native_handle(), url.host.c_str());
  ec = impl->step(timeout, [&](auto h) { impl->ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); });
  if (ec) return Error(ec.message()).context("TLS handshake failed");
  std::string sha;
  // This call returns a new reference, which is freed below. With no peer certificate the
  // fingerprint stays empty. Each digest byte becomes two hex digits, for example 0x3f gives "3f",
  // so SHA-256 gives 64 characters.
  if (X509* cert = SSL_get1_peer_certificate(impl->ws.next_layer().native_handle())) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      sha += kHex[md[i] >> 4];
      sha += kHex[md[i] & 15];
    }
    X509_free(cert);
  }
  ec = impl->step(timeout, [&](auto h) { impl->ws.async_handshake(url.host, "/", h); });
  if (ec) return Error(ec.message()).context("WebSocket handshake failed");
  // From here on, every write goes out as a text frame.
  impl->ws.text(true);
  auto c = std::unique_ptr<Connection>(new Connection(std::move(impl)));
  c->cert_sha256_ = std::move(sha);
  return c;
}

Result<void> Connection::send(std::string_view type, json::Value payload, std::uint64_t seq) {
  auto env = protocol::build_envelope(type, "kestrin-device", seq, std::move(payload));
  auto text = protocol::serialize_envelope(env);
  if (!text) return std::move(text).error();
  // Every send has a fixed 30-second deadline, whatever timeout open was given.
  auto ec = impl_->step(std::chrono::seconds(30), [&](auto h) { impl_->ws.async_write(asio::buffer(*text), h); });
  if (ec) return Error(ec.message()).context("send failed");
  return Ok{};
}

namespace {
// The close code tells an ordinary goodbye (1000, also at sign-out) from the agent's refusals.
Error closed_by_agent(const websocket::close_reason& reason) {
  return Error("the agent closed the connection (code " + std::to_string(reason.code) + ")");
}
}  // namespace

Result<protocol::Envelope> Connection::recv(std::chrono::milliseconds timeout) {
  for (;;) {
    // Cleared so the previous message's bytes do not come before the new one.
    impl_->buffer.clear();
    auto ec = impl_->step(timeout, [&](auto h) { impl_->ws.async_read(impl_->buffer, h); });
    // The agent sent a close frame; reason() carries its close code.
    if (ec == websocket::error::closed) return closed_by_agent(impl_->ws.reason());
    // The first case is the stream deadline that step armed; the second is a step whose handler
    // never ran.
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error("no answer from the agent");
    if (ec) return Error(ec.message()).context("connection lost");
    // Binary frames are skipped, and the next read gets the full timeout again.
    if (!impl_->ws.got_text()) continue;
    auto env = protocol::parse_envelope(beast::buffers_to_string(impl_->buffer.data()));
    if (!env) return env.error().context("unreadable message from the agent");
    return env;
  }
}

Result<protocol::Envelope> Connection::recv_type(std::string_view type, std::chrono::milliseconds timeout) {
  // One deadline covers every message read here. For example, with 30 s and an unrelated message
  // after 10 s, the next recv gets about 20 s. Messages of other types are dropped.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("no answer from the agent");
    auto e = recv(left);
    if (!e || e->type == type) return e;
    // A force_disconnect ends the wait as an error even though it was not the type asked for.
    if (e->type == protocol::msg::force_disconnect) {
      auto* r = e->payload.find("reason");
      return Error("disconnected by the agent: " + (r && r->is_string() ? r->as_string() : std::string("?")));
    }
  }
}

Result<void> Connection::listen(const std::function<bool(const protocol::Envelope&)>& on_message,
                                std::chrono::milliseconds heartbeat_every) {
  auto& im = *impl_;
  // A stream timeout would close the connection; waiting here has no deadline.
  beast::get_lowest_layer(im.ws).expires_never();
  asio::steady_timer timer(im.ioc);
  std::optional<Error> failure;
  bool stop = false;
  // Heartbeat sequence numbers start far above the small numbers the commands pass to send.
  std::uint64_t seq = 1'000'000;
  std::string outgoing;  // kept alive for the write in flight
  // Runs only once, because the stop flag guards it. Cancelling the timer and the socket makes the
  // pending handlers complete, see stop and return, so that run() below runs out of work and
  // returns.
  auto finish = [&](std::optional<Error> e) {
    if (stop) return;
    stop = true;
    failure = std::move(e);
    timer.cancel();
    beast::get_lowest_layer(im.ws).cancel();
  };

  // Writes one heartbeat; only when that write completes does it arm the timer, whose expiry
  // starts the next beat, so at most one write is ever in flight.
  std::function<void()> beat = [&] {
    auto text = protocol::serialize_envelope(
        protocol::build_envelope(protocol::msg::heartbeat, "kestrin-device", seq++, json::Value::object({})));
    // If serializing fails, an empty message is written instead.
    outgoing = text ? *text : std::string();
    im.ws.async_write(asio::buffer(outgoing), [&](beast::error_code ec, std::size_t) {
      if (stop) return;
      if (ec) return finish(Error(ec.message()).context("send failed"));
      timer.expires_after(heartbeat_every);
      timer.async_wait([&](beast::error_code tec) {
        if (!tec && !stop) beat();
      });
    });
  };
  // Each completed read starts the next one, so exactly one read stays pending until finish.
  std::function<void()> read = [&] {
    im.buffer.clear();
    im.ws.async_read(im.buffer, [&](beast::error_code ec, std::size_t) {
      if (stop) return;
      if (ec == websocket::error::closed) return finish(closed_by_agent(im.ws.reason()));
      if (ec) return finish(Error(ec.message()).context("connection lost"));
      if (im.ws.got_text()) {
        auto env = protocol::parse_envelope(beast::buffers_to_string(im.buffer.data()));
        if (!env) return finish(env.error().context("unreadable message from the agent"));
        // A false return from on_message stops listening without an error, so listen returns Ok.
        if (!on_message(*env)) return finish(std::nullopt);
      }
      read();
    });
  };
  // The first heartbeat goes out at once, before any wait.
  beat();
  read();
  im.ioc.restart();
  // Returns only once finish has cancelled the timer and the socket and their handlers have run.
  im.ioc.run();
  if (failure) return *failure;
  return Ok{};
}

void Connection::close() {
  // Sends close code 1000 with a 2-second deadline; the result is ignored.
  impl_->step(std::chrono::seconds(2), [&](auto h) { impl_->ws.async_close(websocket::close_code::normal, h); });
}

}  // namespace kestrin::device
