// The device protocol: one JSON envelope per WebSocket text message, the payload records the
// agent reads, the payloads it writes, and the wire words (message types, reasons, states).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/json.hpp"

namespace kestrin::protocol {

namespace msg {
// Device to agent.
inline constexpr std::string_view heartbeat = "heartbeat";
inline constexpr std::string_view pair_request = "pair_request";
inline constexpr std::string_view submit_text = "submit_text";
inline constexpr std::string_view clipboard_push = "clipboard_push";
inline constexpr std::string_view image_send_start = "image_send_start";
inline constexpr std::string_view image_send_chunk = "image_send_chunk";
inline constexpr std::string_view image_send_commit = "image_send_commit";
inline constexpr std::string_view image_send_cancel = "image_send_cancel";
// Agent to device.
inline constexpr std::string_view ack = "ack";
inline constexpr std::string_view pair_confirm = "pair_confirm";
inline constexpr std::string_view submit_result = "submit_result";
inline constexpr std::string_view focus_state = "focus_state";
inline constexpr std::string_view device_slot_state = "device_slot_state";
inline constexpr std::string_view force_disconnect = "force_disconnect";
inline constexpr std::string_view image_send_progress = "image_send_progress";
inline constexpr std::string_view image_send_result = "image_send_result";
}  // namespace msg

namespace reason {
inline constexpr std::string_view invalid_pair_code = "INVALID_PAIR_CODE";
inline constexpr std::string_view invalid_device_fingerprint = "INVALID_DEVICE_FINGERPRINT";
inline constexpr std::string_view fingerprint_mismatch = "FINGERPRINT_MISMATCH";
inline constexpr std::string_view desktop_rejected = "DESKTOP_REJECTED";
inline constexpr std::string_view desktop_confirm_unavailable = "DESKTOP_CONFIRM_UNAVAILABLE";
inline constexpr std::string_view busy_active_device = "BUSY_ACTIVE_DEVICE";
inline constexpr std::string_view not_editable = "NOT_EDITABLE";
inline constexpr std::string_view injection_blocked = "INJECTION_BLOCKED";
inline constexpr std::string_view unknown_error = "UNKNOWN_ERROR";
inline constexpr std::string_view image_too_large = "IMAGE_TOO_LARGE";
inline constexpr std::string_view image_decode_failed = "IMAGE_DECODE_FAILED";
inline constexpr std::string_view transfer_cancelled = "TRANSFER_CANCELLED";
inline constexpr std::string_view file_fallback_failed = "FILE_FALLBACK_FAILED";
inline constexpr std::string_view session_timeout = "SESSION_TIMEOUT";
inline constexpr std::string_view replaced_by_reconnect = "REPLACED_BY_RECONNECT";
inline constexpr std::string_view manager_disconnect = "MANAGER_DISCONNECT";
inline constexpr std::string_view trust_revoked = "TRUST_REVOKED";
}  // namespace reason

namespace stage {
inline constexpr std::string_view receiving = "receiving";
inline constexpr std::string_view assembling = "assembling";
inline constexpr std::string_view injecting = "injecting";
inline constexpr std::string_view fallback = "fallback";
}  // namespace stage

namespace delivery {
inline constexpr std::string_view none = "none";
inline constexpr std::string_view clipboard_image = "clipboard_image";
inline constexpr std::string_view file_attachment_fallback = "file_attachment_fallback";
}  // namespace delivery

// The session id carried by the focus broadcast instead of a connection's own id.
inline constexpr std::string_view kBroadcastSessionId = "broadcast";

enum class SlotState { active, standby };
std::string_view slot_state_word(SlotState s);

// What the focused control is, as the focus watcher last saw it.
struct FocusState {
  bool editable = false;
  std::string app_name;
  std::string window_title;
  std::string control_type;
  friend bool operator==(const FocusState&, const FocusState&) = default;
};

struct Envelope {
  std::uint32_t schema_version = 1;
  std::string type;
  std::string session_id;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  json::Value payload;
};

// An envelope with schemaVersion 1, the given seq (taken from next_seq just before) and now as ts.
Envelope build_envelope(std::string_view type, std::string_view session_id, std::uint64_t seq, json::Value payload);
Result<std::string> serialize_envelope(const Envelope& e);
Result<Envelope> parse_envelope(std::string_view text);

// ---- Inbound payload records ---------------------------------------------------------------------

struct SubmitTextPayload {
  std::string text;
  std::string action;
  bool require_editable = false;
};

struct PairRequestPayload {
  std::string device_id;
  std::string device_name;
  std::string pub_key_fingerprint;
  std::string pair_code;
};

struct ClipboardPushPayload {
  std::string text;
  std::string content_hash;
};

struct ImageSendStartPayload {
  std::string image_id;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t original_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::string sha256;
};

struct ImageSendChunkPayload {
  std::string image_id;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string data_base64;
};

struct ImageSendCommitPayload {
  std::string image_id;
  std::string mode;
  std::string fallback;
};

struct ImageSendCancelPayload {
  std::string image_id;
};

// Each reader takes the payload by value: callers move it in to avoid copying large chunks.
Result<SubmitTextPayload> parse_submit_text(json::Value payload);
Result<PairRequestPayload> parse_pair_request(json::Value payload);
Result<ClipboardPushPayload> parse_clipboard_push(json::Value payload);
Result<ImageSendStartPayload> parse_image_send_start(json::Value payload);
Result<ImageSendChunkPayload> parse_image_send_chunk(json::Value payload);
Result<ImageSendCommitPayload> parse_image_send_commit(json::Value payload);
Result<ImageSendCancelPayload> parse_image_send_cancel(json::Value payload);

// ---- Outbound payloads (keys in wire order) -----------------------------------------------------

json::Value ack_payload(std::uint64_t ack_seq);
json::Value pair_confirm_payload(std::string_view pair_code, std::string_view desktop_id, bool accepted,
                                 std::optional<std::string_view> reason, std::optional<SlotState> slot_state);
json::Value submit_result_payload(bool ok, std::optional<std::string_view> reason);
json::Value focus_state_payload(const FocusState& focus);
json::Value device_slot_state_payload(SlotState slot_state, std::string_view active_device_id,
                                      std::string_view active_device_name, std::uint64_t standby_count,
                                      bool can_send);
json::Value force_disconnect_payload(std::string_view reason);
json::Value image_send_progress_payload(std::string_view image_id, std::string_view stage,
                                        std::uint64_t received_chunks, std::uint64_t total_chunks,
                                        std::uint32_t percent);
json::Value image_send_result_payload(std::string_view image_id, bool ok, std::optional<std::string_view> reason,
                                      std::string_view delivery);

}  // namespace kestrin::protocol
