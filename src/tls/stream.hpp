// A TLS stream for the server's connections that keeps no buffers of its own.
//
// OpenSSL reads and writes the (non-blocking) socket itself; when it needs the socket to become
// readable or writable the operation waits for that on the socket and tries again. Asio's
// ssl::stream instead moves every byte through a BIO pair and two record-sized buffers (about
// 68 KB per connection, held for the connection's whole life); here an idle connection holds only
// OpenSSL's session state, since the context releases its record buffers while idle.
//
// A stream's operations must run on one thread at a time, and its socket must belong to an event
// loop run by a single thread: the readiness waits rely on the loop not reporting the socket to
// another thread between OpenSSL's "would block" and the wait being queued.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <vector>

namespace kestrin::tls {

class Stream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  Stream(socket_type socket, boost::asio::ssl::context& ctx);
  Stream(Stream&&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  const socket_type& next_layer() const { return socket_; }

  // The server side of the TLS handshake.
  template <class Token>
  auto async_handshake(Token&& token) {
    return start<void(boost::system::error_code)>(Op{this, Call::handshake}, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto b = first_buffer(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return start<void(boost::system::error_code, std::size_t)>(Op{this, Call::read, b.data(), b.size()},
                                                                std::forward<Token>(token));
  }

  // Several buffers (a WebSocket frame's header and its payload) are joined, up to one record's
  // worth, so that they leave in one record and one send rather than one each.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    if (gathering_) {
      const auto n = boost::asio::buffer_size(buffers);
      const auto at = gathered_.size();
      gathered_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + at, n), buffers);
      Op op{this, Call::none};
      op.result.bytes = n;
      return start<Signature>(std::move(op), std::forward<Token>(token));
    }
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    boost::asio::const_buffer b = first_buffer(it, end);
    Op op{this, Call::write, const_cast<void*>(b.data()), b.size()};
    if (b.size() < kRecordBytes && boost::asio::buffer_size(buffers) > b.size()) {
      op.joined.resize(std::min(boost::asio::buffer_size(buffers), kRecordBytes));
      boost::asio::buffer_copy(boost::asio::buffer(op.joined), buffers);
    }
    return start<Signature>(std::move(op), std::forward<Token>(token));
  }

  // Several messages at once: from `gather()` on, writes are only collected (and complete at once);
  // `async_flush` then sends them together, in as few records and sends as they fit in, and ends
  // the gathering once everything (also what is written meanwhile) is out.
  void gather() { gathering_ = true; }
  std::size_t gathered_bytes() const { return gathered_.size() - flushed_; }
  template <class Token>
  auto async_flush(Token&& token) {
    return start<void(boost::system::error_code)>(Op{this, Call::flush}, std::forward<Token>(token));
  }

  // Sends the TLS close_notify if the socket takes it now; never waits.
  void send_close_notify();

 private:
  static constexpr std::size_t kRecordBytes = 16384;
  // `none`: the outcome is already known (a gathered write).
  enum class Call { none, handshake, read, write, flush };
  enum class Want { done, read, write };
  struct Outcome {
    Want want = Want::done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  // One attempt of the OpenSSL call.
  Outcome attempt(Call call, void* data, std::size_t size);
  // Writes gathered bytes until all are out or the socket is full.
  Outcome attempt_flush();

  template <class It>
  static auto first_buffer(It it, It end) {
    for (; it != end; ++it) {
      if (boost::asio::buffer_size(*it) != 0) return *it;
    }
    return std::decay_t<decltype(*it)>{};
  }

  // Repeats the call until it is done, waiting for the socket in between. A call done at the first
  // attempt completes through the executor, as every asynchronous operation must.
  struct Op {
    Stream* stream;
    Call call;
    void* data = nullptr;
    std::size_t size = 0;
    std::vector<char> joined;  // written instead of `data` when not empty (buffers joined)
    bool waited = false;
    Outcome result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}, bool posted = false) {
      if (posted) return finish(self);
      if (wait_ec) {
        result = {Want::done, wait_ec, 0};
        return finish(self);
      }
      if (call == Call::flush) {
        result = stream->attempt_flush();
      } else if (call != Call::none) {
        result = joined.empty() ? stream->attempt(call, data, size)
                                : stream->attempt(call, joined.data(), joined.size());
      }
      switch (result.want) {
        case Want::read:
          waited = true;
#ifdef _WIN32
          // Windows' wait for readability is a zero-byte overlapped receive, after which Wine's
          // recv() has been seen to report the end of the stream while data was on its way; a
          // one-byte peek waits for the data itself.
          return stream->socket_.async_receive(boost::asio::buffer(&stream->peek_, 1), socket_type::message_peek,
                                               [self = std::move(self)](boost::system::error_code ec, std::size_t) mutable {
                                                 self(ec);
                                               });
#else
          return stream->socket_.async_wait(socket_type::wait_read, std::move(self));
#endif
        case Want::write:
          waited = true;
          return stream->socket_.async_wait(socket_type::wait_write, std::move(self));
        case Want::done:
          if (waited) return finish(self);
          return boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code{}, true));
      }
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (requires { self.complete(result.ec, result.bytes); }) {
        self.complete(result.ec, result.bytes);
      } else {
        self.complete(result.ec);
      }
    }
  };

  template <class Signature, class Token>
  auto start(Op op, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(std::move(op), token, socket_);
  }

  socket_type socket_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  char peek_ = 0;
  bool gathering_ = false;
  std::vector<char> gathered_;
  std::size_t flushed_ = 0;
};

// The end of a WebSocket connection over the stream (found by Beast through the stream's type):
// close_notify, then the TCP teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& stream, Handler&& handler) {
  stream.send_close_notify();
  boost::beast::websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

void teardown(boost::beast::role_type role, Stream& stream, boost::system::error_code& ec);

}  // namespace kestrin::tls
