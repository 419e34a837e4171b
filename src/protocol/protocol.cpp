#include "protocol/protocol.hpp"

#include "base/clock.hpp"

namespace kestrin::protocol {

using json::Field;
using json::Value;

std::string_view slot_state_word(SlotState s) { return s == SlotState::active ? "active" : "standby"; }

Envelope build_envelope(std::string_view type, std::string_view session_id, std::uint64_t seq, Value payload) {
  Envelope e;
  e.schema_version = 1;
  e.type = type;
  e.session_id = session_id;
  e.seq = seq;
  e.ts = now_unix_ms();
  e.payload = std::move(payload);
  return e;
}

Result<std::string> serialize_envelope(const Envelope& e) {
  // The payload is written by the general writer; the fixed head is assembled directly so a
  // large payload is not copied into a temporary document first.
  auto payload = json::write_compact(e.payload);
  if (!payload) return std::move(payload).error();
  auto type = json::write_compact(Value(e.type));
  if (!type) return std::move(type).error();
  auto session = json::write_compact(Value(e.session_id));
  if (!session) return std::move(session).error();
  std::string out;
  out.reserve(payload->size() + type->size() + session->size() + 96);
  out += "{\"schemaVersion\":";
  out += std::to_string(e.schema_version);
  out += ",\"type\":";
  out += *type;
  out += ",\"sessionId\":";
  out += *session;
  out += ",\"seq\":";
  out += std::to_string(e.seq);
  out += ",\"ts\":";
  out += std::to_string(e.ts);
  out += ",\"payload\":";
  out += *payload;
  out += '}';
  return out;
}

Result<Envelope> parse_envelope(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  Envelope e;
  auto r = json::read_object(*doc, {
                                       {"schemaVersion", &e.schema_version},
                                       {"type", &e.type},
                                       {"sessionId", &e.session_id},
                                       {"seq", &e.seq},
                                       {"ts", &e.ts},
                                       {"payload", &e.payload},
                                   });
  if (!r) return std::move(r).error();
  return e;
}

Result<SubmitTextPayload> parse_submit_text(Value payload) {
  SubmitTextPayload p;
  auto r = json::read_object(payload, {{"text", &p.text}, {"action", &p.action}, {"requireEditable", &p.require_editable}});
  if (!r) return std::move(r).error();
  return p;
}

Result<PairRequestPayload> parse_pair_request(Value payload) {
  PairRequestPayload p;
  auto r = json::read_object(payload, {{"deviceId", &p.device_id},
                                       {"deviceName", &p.device_name},
                                       {"pubKeyFingerprint", &p.pub_key_fingerprint},
                                       {"pairCode", &p.pair_code}});
  if (!r) return std::move(r).error();
  return p;
}

Result<ClipboardPushPayload> parse_clipboard_push(Value payload) {
  ClipboardPushPayload p;
  auto r = json::read_object(payload, {{"text", &p.text}, {"contentHash", &p.content_hash}});
  if (!r) return std::move(r).error();
  return p;
}

Result<ImageSendStartPayload> parse_image_send_start(Value payload) {
  ImageSendStartPayload p;
  auto r = json::read_object(payload, {{"imageId", &p.image_id},
                                       {"mime", &p.mime},
                                       {"width", &p.width},
                                       {"height", &p.height},
                                       {"originalBytes", &p.original_bytes},
                                       {"compressedBytes", &p.compressed_bytes},
                                       {"sha256", &p.sha256}});
  if (!r) return std::move(r).error();
  return p;
}

Result<ImageSendChunkPayload> parse_image_send_chunk(Value payload) {
  ImageSendChunkPayload p;
  auto r = json::read_object(
      payload, {{"imageId", &p.image_id}, {"index", &p.index}, {"total", &p.total}, {"dataBase64", &p.data_base64}});
  if (!r) return std::move(r).error();
  return p;
}

Result<ImageSendCommitPayload> parse_image_send_commit(Value payload) {
  ImageSendCommitPayload p;
  auto r = json::read_object(payload, {{"imageId", &p.image_id}, {"mode", &p.mode}, {"fallback", &p.fallback}});
  if (!r) return std::move(r).error();
  return p;
}

Result<ImageSendCancelPayload> parse_image_send_cancel(Value payload) {
  ImageSendCancelPayload p;
  auto r = json::read_object(payload, {{"imageId", &p.image_id}});
  if (!r) return std::move(r).error();
  return p;
}

namespace {
Value opt_text(std::optional<std::string_view> s) { return s ? Value(*s) : Value(nullptr); }
}  // namespace

Value ack_payload(std::uint64_t ack_seq) { return Value::object({{"ackSeq", ack_seq}}); }

Value pair_confirm_payload(std::string_view pair_code, std::string_view desktop_id, bool accepted,
                           std::optional<std::string_view> reason, std::optional<SlotState> slot_state) {
  return Value::object({{"pairCode", pair_code},
                        {"desktopId", desktop_id},
                        {"accepted", accepted},
                        {"reason", opt_text(reason)},
                        {"slotState", slot_state ? Value(slot_state_word(*slot_state)) : Value(nullptr)}});
}

Value submit_result_payload(bool ok, std::optional<std::string_view> reason) {
  return Value::object({{"ok", ok}, {"reason", opt_text(reason)}});
}

Value focus_state_payload(const FocusState& f) {
  return Value::object({{"editable", f.editable},
                        {"appName", f.app_name},
                        {"windowTitle", f.window_title},
                        {"controlType", f.control_type}});
}

Value device_slot_state_payload(SlotState slot_state, std::string_view active_device_id,
                                std::string_view active_device_name, std::uint64_t standby_count, bool can_send) {
  return Value::object({{"slotState", slot_state_word(slot_state)},
                        {"activeDeviceId", active_device_id},
                        {"activeDeviceName", active_device_name},
                        {"standbyCount", standby_count},
                        {"canSend", can_send}});
}

Value force_disconnect_payload(std::string_view reason) { return Value::object({{"reason", reason}}); }

Value image_send_progress_payload(std::string_view image_id, std::string_view stage, std::uint64_t received_chunks,
                                  std::uint64_t total_chunks, std::uint32_t percent) {
  return Value::object({{"imageId", image_id},
                        {"stage", stage},
                        {"receivedChunks", received_chunks},
                        {"totalChunks", total_chunks},
                        {"percent", percent}});
}

Value image_send_result_payload(std::string_view image_id, bool ok, std::optional<std::string_view> reason,
                                std::string_view delivery) {
  return Value::object({{"imageId", image_id}, {"ok", ok}, {"reason", opt_text(reason)}, {"delivery", delivery}});
}

}  // namespace kestrin::protocol
