// Attachments: storing a large photo (time and peak memory against the decoded
// picture), requests of a task with 100 image turns against one with a single
// turn, and what a 200 KB text file adds to building a request.
#include "core/base/records.h"
#include "core/engine/attachment_parts.h"
#include "core/engine/openai.h"
#include "core/state/attachments/image_loader.h"
#include "core/state/attachments/store.h"

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quindle;

// Times the attachment code on generated inputs with Google Benchmark. The pictures are
// synthesised once, encoded as JPEG and kept in function-local statics, and each benchmark
// prepares its input before its timed loop, so the loops hold just the work being measured.
// Everything attached goes under one temporary directory named after the process id, whose
// attachments folder the request benchmarks hand to the shaping step. The two photo benchmarks
// read the same bytes, so storing can be set against decoding.
const fs::path& base() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("quindle-attach-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(base(), ec);
  }
} cleanup;

// A 6000×4000 photo-like JPEG: smooth light with grain, as a camera writes it.
const std::string& photo() {
  static const std::string jpeg = [] {
    constexpr int kW = 6000, kH = 4000;
    std::vector<unsigned char> pixels(std::size_t(kW) * kH * 3);
    std::mt19937 random(7);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        unsigned char* p = &pixels[(std::size_t(y) * kW + x) * 3];
        const int grain = int(random() % 48);
        // At the right edge x is 5999: 5999 * 200 / 6000 is 199, and with the largest grain of 47
        // the sum is 246. The gradients thus stay within a byte, and the mask never wraps them
        // into a hard edge.
        p[0] = static_cast<unsigned char>((x * 200 / kW + grain) & 0xFF);
        p[1] = static_cast<unsigned char>((y * 200 / kH + grain) & 0xFF);
        p[2] = static_cast<unsigned char>(((x + y) * 100 / (kW + kH) + grain) & 0xFF);
      }
    }
    std::string out;
    // stb hands over the JPEG in blocks, so the callback must append each one to the string passed
    // as its context.
    stbi_write_jpg_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), n); },
                           &out, kW, kH, 3, pixels.data(), 92);
    return out;
  }();
  return jpeg;
}

// On Linux the figure is in kilobytes and is the highest the process has reached so far. It never
// falls, so the difference of two readings shows only growth past earlier peaks.
long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The figure: attaching the photo, ready to send (decoded, scaled, re-encoded, stored).
void BM_AttachPhoto6000x4000(benchmark::State& state) {
  const std::string& bytes = photo();
  // Read after photo() has returned, so the memory used to make the picture is already in the peak
  // and is not booked as growth.
  const long before = peak_rss_kb();
  for (auto _ : state) {
    const auto attached = attachments::attach_bytes(base(), bytes, "photo.jpg", {});
    if (!attached.attachment) state.SkipWithError(attached.error.c_str());
  }
  state.counters["file_MB"] = double(bytes.size()) / (1 << 20);
  // 72,000,000 bytes over 1,048,576 give about 68.7.
  state.counters["decoded_MB"] = 6000.0 * 4000 * 3 / (1 << 20);
  state.counters["peak_growth_MB"] = double(peak_rss_kb() - before) / 1024;
}
BENCHMARK(BM_AttachPhoto6000x4000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The reference: stb decoding the same photo and nothing else.
void BM_DecodeOnlyReference(benchmark::State& state) {
  const std::string& bytes = photo();
  for (auto _ : state) {
    const auto format = attachments::sniff_image(bytes);
    benchmark::DoNotOptimize(format);
    int w = 0, h = 0, c = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  int(bytes.size()), &w, &h, &c, 3);
    stbi_image_free(pixels);
  }
}
BENCHMARK(BM_DecodeOnlyReference)->Unit(benchmark::kMillisecond)->Iterations(5);

// A task whose every user turn carried a picture.
std::vector<ChatMessage> image_task(int turns) {
  // Made on the first call only, then shared: every turn, in the short and the long task alike,
  // refers to this one stored attachment.
  static const Attachment picture = [] {
    // A busy screenshot, so the picture sent weighs what real ones do.
    std::string small;
    std::vector<unsigned char> pixels(1600 * 900 * 3);
    std::mt19937 random(3);
    for (auto& p : pixels) p = static_cast<unsigned char>(random() % 256);
    stbi_write_jpg_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), n); },
                           &small, 1600, 900, 3, pixels.data(), 90);
    return *attachments::attach_bytes(base(), small, "screen.jpg", {}).attachment;
  }();
  std::vector<ChatMessage> messages;
  for (int i = 0; i < turns; ++i) {
    ChatMessage user = make_message("user", "What changed in this screen? " + std::to_string(i));
    set_message_attachments(user, {picture});
    messages.push_back(std::move(user));
    messages.push_back(make_message("assistant", "The chart moved up by a few points this time."));
  }
  return messages;
}

void BM_RequestOfImageTurn(benchmark::State& state) {
  const auto messages = image_task(int(state.range(0)));
  const engine::ShapeOptions options{attachments_dir(base()), true, Lang::en};
  std::size_t images = 0;
  for (auto _ : state) {
    const auto shaped = engine::shape_attachments(messages, options);
    benchmark::DoNotOptimize(engine::chat_request_body({}, shaped.messages, false, Lang::en, true));
    // Reset each round, so the counter reports the pictures of one request and not a sum over the
    // iterations.
    images = 0;
    for (const auto& m : shaped.messages) {
      // One part of an array content is taken as the text, so two parts count as one image. Plain
      // string content adds nothing.
      if (m["content"].is_array()) images += m["content"].size() - 1;
    }
  }
  state.counters["images_sent"] = double(images);
  state.counters["store_KB"] = double(json(messages).dump().size()) / 1024;
}
BENCHMARK(BM_RequestOfImageTurn)->Arg(1)->Arg(101)->Unit(benchmark::kMillisecond);

// Argument 0 is the baseline: the text stays empty and nothing is attached. With 200, the 47-byte
// line is repeated 4,358 times, to 204,826 bytes, the first length not below 204,800. The loop
// times the shaping alone, without building the request body.
void BM_RequestWithText(benchmark::State& state) {
  std::string text;
  while (text.size() < std::size_t(state.range(0)) * 1024) text += "2026-12-18 06:00:00 INFO worker finished a job\n";
  ChatMessage user = make_message("user", "Why did it slow down?");
  if (state.range(0) > 0) set_message_attachments(user, {*attachments::attach_bytes(base(), text, "app.log", {}).attachment});
  const std::vector<ChatMessage> messages = {user};
  const engine::ShapeOptions options{attachments_dir(base()), true, Lang::en};
  for (auto _ : state) benchmark::DoNotOptimize(engine::shape_attachments(messages, options));
}
BENCHMARK(BM_RequestWithText)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
