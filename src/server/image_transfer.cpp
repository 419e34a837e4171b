// Image transfer: chunks gathered per transfer, then the image pasted from the clipboard, or
// dropped as a file, on the desktop lane.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <future>

#include "base/log.hpp"
#include "file_fallback/file_fallback.hpp"
#include "protocol/base64.hpp"
#include "server/on_lane.hpp"
#include "server/session.hpp"

namespace kestrin::server {
namespace asio = boost::asio;
using namespace protocol;

namespace {

void image_result(Session& s, std::string_view image_id, std::optional<std::string_view> why,
                  std::string_view how = delivery::none) {
  s.send(msg::image_send_result, image_send_result_payload(image_id, !why, why, how));
}

void image_progress(Session& s, std::string_view image_id, std::string_view stage, std::uint64_t received,
                    std::uint64_t total, std::uint32_t percent) {
  s.send(msg::image_send_progress, image_send_progress_payload(image_id, stage, received, total, percent));
}

// Images come from the active device only; a standby device is told so. True when refused.
bool refuse_image_from_standby(Session& s, std::string_view image_id) {
  if (s.state->is_active_session(s.session_id)) return false;
  image_result(s, echoed_id(image_id), reason::busy_active_device);
  return true;
}

}  // namespace

struct EarlyDecode::State {
  image_clipboard::ByteFeed feed;
  std::promise<std::optional<image_clipboard::Dib>> promise;
  std::future<std::optional<image_clipboard::Dib>> result = promise.get_future();
};

EarlyDecode& EarlyDecode::operator=(EarlyDecode&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

EarlyDecode EarlyDecode::start(ServerServices& services) {
  EarlyDecode early;
  if (services.decoder_busy.exchange(true)) return early;
  early.state_ = std::make_shared<State>();
  asio::post(services.decoder->executor(), [state = early.state_, busy = &services.decoder_busy] {
    std::optional<image_clipboard::Dib> dib;
    try {
      dib = image_clipboard::decode_to_dib(state->feed);
    } catch (const std::exception&) {  // out of memory: the commit decodes again, or fails
    }
    state->promise.set_value(std::move(dib));
    busy->store(false);
  });
  return early;
}

void EarlyDecode::feed(std::span<const std::uint8_t> bytes, bool pace) {
  if (state_) state_->feed.append(bytes, pace);
}

void EarlyDecode::close() {
  if (state_) state_->feed.finish();
}

std::optional<image_clipboard::Dib> EarlyDecode::result() {
  if (!state_) return std::nullopt;
  auto state = std::move(state_);
  try {
    return state->result.get();
  } catch (const std::future_error&) {  // the decoder stopped before it began
    return std::nullopt;
  }
}

void EarlyDecode::abandon() {
  if (state_) state_->feed.abandon();
  state_.reset();
}

Result<void> handle_image_start(Session& s, json::Value payload) {
  auto p = parse_image_send_start(std::move(payload));
  if (!p) return std::move(p).error();
  if (refuse_image_from_standby(s, p->image_id)) return Ok{};
  if (p->compressed_bytes > ServerLimits::kMaxImageBytes) {
    image_result(s, echoed_id(p->image_id), reason::image_too_large);
    return Ok{};
  }
  s.transfers.erase(p->image_id);
  // A connection keeps a bounded number of transfers open: the oldest makes room.
  if (s.transfers.size() >= ServerLimits::kMaxTransfers) {
    auto oldest = std::min_element(s.transfers.begin(), s.transfers.end(),
                                   [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
    s.transfers.erase(oldest);
  }
  ImageTransfer t;
  t.mime = std::move(p->mime);
  t.sha256 = std::move(p->sha256);
  t.compressed_bytes = p->compressed_bytes;
  t.started = ++s.transfer_starts;
  s.transfers.insert_or_assign(p->image_id, std::move(t));
  image_progress(s, p->image_id, stage::receiving, 0, 0, 0);
  return Ok{};
}

Result<void> handle_image_chunk(Session& s, json::Value payload) {
  auto p = parse_image_send_chunk(std::move(payload));
  if (!p) return std::move(p).error();
  if (refuse_image_from_standby(s, p->image_id)) return Ok{};
  auto it = s.transfers.find(p->image_id);
  if (it == s.transfers.end() || p->total == 0 || p->index >= p->total) {
    image_result(s, it == s.transfers.end() ? echoed_id(p->image_id) : p->image_id, reason::image_decode_failed);
    return Ok{};
  }
  auto& t = it->second;
  t.total = p->total;
  const std::uint64_t index = p->index;
  auto bytes = index == t.chunk_ends.size() ? std::optional<std::vector<std::uint8_t>>(std::in_place)
                                            : base64_decode(p->data_base64);
  // The announced size (at most the image limit) is reserved once, so the image is not copied as
  // it grows.
  if (t.assembled.capacity() == 0) t.assembled.reserve(static_cast<std::size_t>(t.compressed_bytes));
  const std::size_t fed = t.assembled.size();  // bytes of `assembled` the early decode has
  if (!bytes || (index == t.chunk_ends.size() && !base64_decode_append(p->data_base64, t.assembled))) {
    image_result(s, p->image_id, reason::image_decode_failed);  // the transfer stays open
    return Ok{};
  }
  if (index == 0 && t.chunk_ends.empty() && t.compressed_bytes >= s.services->limits.early_decode_bytes) {
    t.early = EarlyDecode::start(*s.services);
  }
  if (index < t.chunk_ends.size()) {
    t.early.abandon();  // it has read the bytes being replaced
    // A chunk sent again replaces its bytes in place; the chunks after it move with it.
    const std::size_t begin = index == 0 ? 0 : t.chunk_ends[index - 1];
    const std::size_t old_end = t.chunk_ends[index];
    const auto at = t.assembled.begin() + static_cast<std::ptrdiff_t>(begin);
    if (bytes->size() == old_end - begin) {
      std::copy(bytes->begin(), bytes->end(), at);
    } else {
      t.assembled.erase(at, t.assembled.begin() + static_cast<std::ptrdiff_t>(old_end));
      t.assembled.insert(t.assembled.begin() + static_cast<std::ptrdiff_t>(begin), bytes->begin(), bytes->end());
      const auto shift = static_cast<std::ptrdiff_t>(bytes->size()) - static_cast<std::ptrdiff_t>(old_end - begin);
      for (std::size_t i = index; i < t.chunk_ends.size(); ++i) {
        t.chunk_ends[i] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(t.chunk_ends[i]) + shift);
      }
    }
  } else if (index > t.chunk_ends.size()) {
    auto existing = t.pending.find(index);
    if (existing != t.pending.end()) t.pending_bytes -= existing->second.size();
    t.pending_bytes += bytes->size();
    t.pending.insert_or_assign(index, std::move(*bytes));
  } else {
    t.chunk_ends.push_back(t.assembled.size());  // decoded in place above
  }
  // Early chunks that now follow on are joined.
  for (auto next = t.pending.begin(); next != t.pending.end() && next->first == t.chunk_ends.size();
       next = t.pending.erase(next)) {
    t.assembled.insert(t.assembled.end(), next->second.begin(), next->second.end());
    t.pending_bytes -= next->second.size();
    t.chunk_ends.push_back(t.assembled.size());
  }
  if (t.early && t.assembled.size() > fed) {
    t.early.feed(std::span(t.assembled).subspan(fed), s.state->session_count() > 1);
  }
  // More data, or more pieces, than any image we accept: drop the transfer rather than hold it.
  if (t.held_bytes() > ServerLimits::kMaxImageBytes + ServerLimits::kImageSlackBytes ||
      t.received() > s.services->limits.max_image_chunks) {
    s.transfers.erase(it);
    image_result(s, p->image_id, reason::image_too_large);
    return Ok{};
  }
  const std::uint64_t received = t.received();
  double pct = std::round(70.0 * static_cast<double>(received) / static_cast<double>(t.total));
  image_progress(s, p->image_id, stage::receiving, received, t.total, static_cast<std::uint32_t>(std::min(pct, 70.0)));
  return Ok{};
}

asio::awaitable<Result<void>> handle_image_commit(Session& s, json::Value payload) {
  auto p = parse_image_send_commit(std::move(payload));
  if (!p) co_return std::move(p).error();
  const auto& id = p->image_id;
  if (refuse_image_from_standby(s, id)) co_return Ok{};
  auto node = s.transfers.extract(id);
  if (node.empty()) {
    image_result(s, echoed_id(id), reason::image_decode_failed);
    co_return Ok{};
  }
  ImageTransfer t = std::move(node.mapped());
  const std::uint64_t total = t.total;
  if (total == 0 || t.received() != total) {
    image_result(s, id, reason::image_decode_failed);
    co_return Ok{};
  }
  image_progress(s, id, stage::assembling, total, total, 80);
  if (t.chunk_ends.size() != total) {  // a gap: some chunk's index is at or past the total
    image_result(s, id, reason::image_decode_failed);
    co_return Ok{};
  }
  std::vector<std::uint8_t> image = std::move(t.assembled);
  EarlyDecode early = std::move(t.early);
  early.close();
  image_progress(s, id, stage::injecting, total, total, 90);

  // The clipboard, the paste shortcut and the file drop run on the keyboard lane, between typing
  // jobs, never inside one; this handler waits for them, so replies keep their order.
  const Desktop& desktop = s.services->desktop;
  const auto lane = s.services->injection_lane;
  const bool auto_send = s.cfg.image_auto_send;
  const bool pasted = co_await on_lane(s, [&] {
    // An early decode that failed or gave up (it waited too long for a chunk) is done again here.
    const auto dib = early.result();
    const auto outcome = dib ? image_clipboard::set_clipboard_dib(*desktop.clipboard, *dib)
                             : image_clipboard::set_clipboard_image(*desktop.clipboard, image);
    return outcome == image_clipboard::ClipboardOutcome::ok && injector::send_paste_shortcut(*desktop.keyboard);
  });
  if (pasted) {
    image_clipboard::schedule_auto_enter(auto_send, desktop.keyboard, lane);
    image_result(s, id, std::nullopt, delivery::clipboard_image);
    co_return Ok{};
  }
  image_progress(s, id, stage::fallback, total, total, 95);
  const bool dropped = co_await on_lane(s, [&] {
    auto file = file_fallback::save_temp_image(desktop.temp_image_dir, id, t.mime, image);
    return file && file_fallback::paste_file_drop(*desktop.clipboard, *desktop.keyboard, *file);
  });
  if (dropped) {
    image_clipboard::schedule_auto_enter(auto_send, desktop.keyboard, lane);
    image_result(s, id, std::nullopt, delivery::file_attachment_fallback);
  } else {
    image_result(s, id, reason::file_fallback_failed);
  }
  co_return Ok{};
}

Result<void> handle_image_cancel(Session& s, json::Value payload) {
  auto p = parse_image_send_cancel(std::move(payload));
  if (!p) return std::move(p).error();
  const bool known = s.transfers.erase(p->image_id) > 0;
  image_result(s, known ? std::string_view(p->image_id) : echoed_id(p->image_id), reason::transfer_cancelled);
  return Ok{};
}

}  // namespace kestrin::server
