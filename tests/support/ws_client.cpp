#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

namespace kestrin::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<asio::ssl::stream<tcp::socket>> ws{ioc, tls};
  beast::flat_buffer buffer;
  // Keeps the I/O thread alive while no read is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> received;
  bool ended = false;

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        ended = true;
      } else {
        received.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
      cv.notify_all();
      if (!ec) read_next();
    });
  }

  // Starts an asynchronous operation on the I/O thread and waits for it to complete.
  template <class F>
  void on_io(F start) {
    std::promise<void> done;
    asio::post(ioc, [&] { start([&](beast::error_code, std::size_t = 0) { done.set_value(); }); });
    done.get_future().wait();
  }


};

WsClient::WsClient(unsigned short port, bool reading) : impl_(std::make_unique<Impl>()) {
  impl_->tls.set_verify_mode(asio::ssl::verify_none);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(impl_->ws).connect(ep);
  impl_->ws.next_layer().handshake(asio::ssl::stream_base::client);
  impl_->ws.handshake("127.0.0.1", "/");
  if (reading) impl_->read_next();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

WsClient::~WsClient() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).close(ec);
    impl_->work.reset();
  });
  impl_->thread.join();
}

void WsClient::start_reading() {
  asio::post(impl_->ioc, [this] { impl_->read_next(); });
}

void WsClient::send_text(const std::string& text) {
  impl_->on_io([&](auto done) {
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(text), done);
  });
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->on_io([&](auto done) {
    impl_->ws.binary(true);
    impl_->ws.async_write(asio::buffer(bytes), done);
  });
}

void WsClient::send(const std::string& type, const std::string& payload_json, std::uint64_t seq) {
  send_text(R"({"schemaVersion":1,"type":")" + type + R"(","sessionId":"client","seq":)" + std::to_string(seq) +
            R"(,"ts":0,"payload":)" + payload_json + "}");
}

std::optional<protocol::Envelope> WsClient::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->received.empty() || impl_->ended; });
  if (impl_->received.empty()) return std::nullopt;
  auto text = std::move(impl_->received.front());
  impl_->received.pop_front();
  lock.unlock();
  auto env = protocol::parse_envelope(text);
  if (!env) return std::nullopt;
  return std::move(*env);
}

std::optional<protocol::Envelope> WsClient::recv_type(std::string_view type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = recv(left);
    if (!e) return std::nullopt;
    if (e->type == type) return e;
  }
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

int WsClient::close_code() {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended ? static_cast<int>(impl_->ws.reason().code) : 0;
}

void WsClient::close() {
  impl_->on_io([&](auto done) { impl_->ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); }); });
}

std::string field(const protocol::Envelope& e, const char* key) {
  auto* v = e.payload.find(key);
  if (!v) return "<missing>";
  if (v->is_null()) return "<null>";
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_unsigned_int()) return std::to_string(v->as_unsigned_int());
  return v->as_string();
}

std::string pair_payload(const std::string& device_id, const std::string& code, const std::string& fingerprint,
                         const std::string& name) {
  return R"({"deviceId":")" + device_id + R"(","deviceName":")" + name + R"(","pubKeyFingerprint":")" + fingerprint +
         R"(","pairCode":")" + code + R"("})";
}

}  // namespace kestrin::test
