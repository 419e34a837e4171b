#include "tls/stream.hpp"

#include <openssl/err.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

namespace kestrin::tls {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// OpenSSL writes to the socket with write(): a peer that has gone must give an error, not SIGPIPE.
void ignore_broken_pipes() {
#ifdef SIGPIPE
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
}

}  // namespace

Stream::Stream(socket_type socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle()), &SSL_free) {
  ignore_broken_pipes();
  if (!ssl_) throw std::bad_alloc();
  error_code ec;
  socket_.non_blocking(true, ec);
  // A socket handle fits OpenSSL's int on every platform we build for (on Windows, too, handles
  // are small numbers; OpenSSL itself takes them this way).
  SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes whatever has arrived, not a record header and then its body: a device's quick
  // messages cost one system call together rather than two each. (The buffer is still given back
  // once it is empty.)
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_accept_state(ssl_.get());
}

Stream::Outcome Stream::attempt(Call call, void* data, std::size_t size) {
  if (!socket_.is_open()) return {Want::done, asio::error::bad_descriptor, 0};
  if (call != Call::handshake && size == 0) return {};
  const int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (call) {
    case Call::handshake: r = SSL_do_handshake(ssl_.get()); break;
    case Call::read: r = SSL_read(ssl_.get(), data, n); break;
    case Call::write: r = SSL_write(ssl_.get(), data, n); break;
  }
  if (r > 0) return {Want::done, {}, call == Call::handshake ? 0 : static_cast<std::size_t>(r)};
  const int sys_errno = errno;
  switch (SSL_get_error(ssl_.get(), r)) {
    case SSL_ERROR_WANT_READ: return {Want::read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {Want::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN: return {Want::done, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long e = ERR_get_error(); e != 0) {
        return {Want::done, error_code(static_cast<int>(e), asio::error::get_ssl_category()), 0};
      }
      // The peer went without a close_notify (or the socket failed).
      if (sys_errno != 0) return {Want::done, error_code(sys_errno, asio::error::get_system_category()), 0};
      return {Want::done, asio::ssl::error::stream_truncated, 0};
    }
    default: {
      const unsigned long e = ERR_get_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {Want::done, asio::ssl::error::stream_truncated, 0};
#endif
      return {Want::done, error_code(static_cast<int>(e), asio::error::get_ssl_category()), 0};
    }
  }
}

Stream::Outcome Stream::attempt_flush() {
  Outcome o;
  while (flushed_ < gathered_.size()) {
    // Bytes gathered meanwhile may have moved the buffer: the rest is asked for by offset.
    o = attempt(Call::write, gathered_.data() + flushed_, gathered_.size() - flushed_);
    if (o.want != Want::done) return o;
    if (o.ec) break;
    flushed_ += o.bytes;
  }
  gathering_ = false;
  gathered_.clear();
  flushed_ = 0;
  // A batch of large replies does not stay with an idle connection.
  if (gathered_.capacity() > kRecordBytes) std::vector<char>().swap(gathered_);
  return {Want::done, o.ec, 0};
}

void Stream::send_close_notify() {
  if (!socket_.is_open() || !SSL_is_init_finished(ssl_.get())) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

void teardown(boost::beast::role_type role, Stream& stream, error_code& ec) {
  stream.send_close_notify();
  boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace kestrin::tls
