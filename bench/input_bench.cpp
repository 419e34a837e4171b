// The image path (Base64 chunks to the finished DIB block) against the bare decode of the same
// PNG, and the typing event lists for a large text.
#include <benchmark/benchmark.h>

#include <random>

#include "image_clipboard/clipboard.hpp"
#include "image_clipboard/decode.hpp"
#include "injector/keyboard.hpp"
#include "protocol/base64.hpp"

#include "support/images.hpp"

namespace {

using namespace kestrin;
using Bytes = std::vector<std::uint8_t>;

// A 10 MiB-class PNG: 1800 x 1400 RGB noise barely compresses (about 7.5 MB).
const Bytes& noise_png() {
  // The lambda runs once, on the first call, and every later call gets the same PNG back, so
  // callers pay for building it only once.
  static const Bytes png = [] {
    const int w = 1800, h = 1400;
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    // A fixed seed gives the same noise, and so the same PNG and chunks, on every run.
    std::mt19937 rng(42);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(rng());
    Bytes rgba(static_cast<std::size_t>(w) * h * 4);
    // Fills RGBA from the packed RGB bytes and sets every fourth byte (alpha) to 255; for example,
    // i = 5 is pixel 1, channel 1, so it reads rgb[4], and i = 7 is pixel 1's alpha, so it gets
    // 255.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : rgb[i / 4 * 3 + i % 4];
    Bytes out = test::png(w, h, rgba);
    return out;
  }();
  return png;
}


// The device's chunks: 48 KiB of image per chunk (64 KiB of Base64).
const std::vector<std::string>& chunks() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> out;
    const auto& png = noise_png();
    // Steps through the PNG 48 KiB at a time, and the min sizes the last, shorter chunk; 49152
    // bytes encode to 65536 Base64 characters.
    for (std::size_t off = 0; off < png.size(); off += 48 * 1024) {
      out.push_back(protocol::base64_encode(png.data() + off, std::min<std::size_t>(48 * 1024, png.size() - off)));
    }
    return out;
  }();
  return c;
}

void BM_BareDecode(benchmark::State& state) {
  const auto& png = noise_png();  // made before the timed loop
  // Builds the chunk list here so that its encoding cost falls before any timed loop.
  chunks();
  for (auto _ : state) {
    auto img = image_clipboard::decode_to_dib(png);
    if (!img) state.SkipWithError("the image did not decode");
    benchmark::DoNotOptimize(img);
  }
  // Throughput is the PNG's size per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(png.size()));
}
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);

void BM_ImagePathFromChunksToDib(benchmark::State& state) {
  const auto& parts = chunks();
  image_clipboard::RecordingClipboard clipboard;
  for (auto _ : state) {
    std::vector<Bytes> decoded;
    decoded.reserve(parts.size());
    // The dereference expects every chunk to decode, as each one came from base64_encode.
    for (const auto& p : parts) decoded.push_back(*protocol::base64_decode(p));
    Bytes image;
    image.reserve(noise_png().size());
    for (auto& d : decoded) image.insert(image.end(), d.begin(), d.end());
    // The comparison runs inside the timed loop, so its cost is part of the result.
    if (image != noise_png()) state.SkipWithError("the chunks do not add up to the image");
    auto outcome = image_clipboard::set_clipboard_image(clipboard, image);
    if (outcome != image_clipboard::ClipboardOutcome::ok) state.SkipWithError("the image did not decode");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(noise_png().size()));
}
BENCHMARK(BM_ImagePathFromChunksToDib)->Unit(benchmark::kMillisecond);

// Accepts every event it is given and only counts them, so the benchmark measures building the
// event lists.
class CountingKeyboard final : public injector::KeyboardSink {
 public:
  std::uint32_t send(std::span<const injector::KeyEvent> events) override {
    total += events.size();
    return static_cast<std::uint32_t>(events.size());
  }
  std::uint64_t total = 0;
};

void BM_TypingEventsForOneMiB(benchmark::State& state) {
  // The sentence mixes one-, two-, three- and four-byte UTF-8 characters and is repeated until the
  // text holds at least 1 << 20 = 1048576 bytes, so the last copy can run past that.
  std::string text;
  while (text.size() < (1 << 20)) text += "Kestrin types ASCII, \xc3\xa9, \xe4\xb8\xad and \xf0\x9f\x98\x80. ";
  CountingKeyboard kb;
  for (auto _ : state) {
    auto r = injector::inject_text(kb, text);
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides the event count by the elapsed time, which gives events per second.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(kb.total), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TypingEventsForOneMiB)->Unit(benchmark::kMillisecond);

}  // namespace
