// Parse and serialize costs of the envelopes a connection sees most: heartbeats, and the 64 KiB
// chunks of an image transfer.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/protocol.hpp"

namespace {

using namespace kestrin;

// A fixed heartbeat with a full-length session id and a millisecond timestamp, which makes the
// parsing cost that of a realistic message.
const std::string kHeartbeat =
    R"({"schemaVersion":1,"type":"heartbeat","sessionId":"2f0c7a8e-3c61-4a4f-9f1e-0d8b2f6b9a11","seq":1234,"ts":1765787429123,"payload":{}})";

// Fills 64 KiB with the 64 Base64 characters in turn (i % 64), then wraps it in a chunk envelope,
// so the whole text is slightly longer than 64 KiB.
std::string chunk_envelope() {
  std::string data(64 * 1024, 'A');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  return R"({"schemaVersion":1,"type":"image_send_chunk","sessionId":"2f0c7a8e-3c61-4a4f-9f1e-0d8b2f6b9a11","seq":99,"ts":1765787429123,"payload":{"imageId":"img-1","index":3,"total":12,"dataBase64":")" +
         data + R"("}})";
}

void BM_ParseHeartbeat(benchmark::State& state) {
  for (auto _ : state) {
    auto e = protocol::parse_envelope(kHeartbeat);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHeartbeat.size()));
}
BENCHMARK(BM_ParseHeartbeat);

void BM_ParseImageChunk(benchmark::State& state) {
  const std::string text = chunk_envelope();
  for (auto _ : state) {
    auto e = protocol::parse_envelope(text);
    // The payload is moved out because each iteration parses a fresh envelope; the dereference
    // expects the parse to succeed.
    auto chunk = protocol::parse_image_send_chunk(std::move(e->payload));
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseImageChunk);

void BM_SerializeAck(benchmark::State& state) {
  // The envelope is built once, before the loop, so only serialize_envelope is timed.
  auto e = protocol::build_envelope(protocol::msg::ack, "2f0c7a8e-3c61-4a4f-9f1e-0d8b2f6b9a11", 77,
                                    protocol::ack_payload(1234));
  for (auto _ : state) {
    auto text = protocol::serialize_envelope(e);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerializeAck);

void BM_SerializeImageChunk(benchmark::State& state) {
  // Parsed once, outside the loop, and then serialized again on every iteration.
  auto parsed = protocol::parse_envelope(chunk_envelope());
  const auto& e = *parsed;
  for (auto _ : state) {
    auto text = protocol::serialize_envelope(e);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(64 * 1024));
}
BENCHMARK(BM_SerializeImageChunk);

}  // namespace
