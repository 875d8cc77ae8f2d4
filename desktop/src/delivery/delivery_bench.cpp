// One run of the delivery paths on the test screen (scripts/bench-delivery.sh
// runs it inside a private desktop): a 2,000-character mixed Chinese and
// English text into a GTK entry by typing and by paste, beside `xdotool
// type`; a 5 MB image/png clipboard backed up and restored, beside xclip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "delivery/desktop_adapter.hpp"
#include "delivery/testing/child_process.hpp"
#include "delivery/testing/real_adapter.hpp"
#include "ports/linux/x11_clipboard.hpp"

namespace kiv::delivery {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::run;
using Clock = std::chrono::steady_clock;

// Counts characters, not bytes. One pass over the six pieces gives 4 + 9 + 4 + 6 + 12 + 2 = 37
// characters, so 54 passes make 1,998 and the text ends with the first two characters of the next
// piece.
std::string mixed_text() {
  const std::string pieces[] = {"语音输入", "delivery ", "测试文本", "Hello ", "中文与English混合", ", "};
  std::string text;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 2000; ++i) {
    const auto& p = pieces[i % 6];
    for (std::size_t k = 0; k < p.size() && chars < 2000;) {
      const auto c = static_cast<unsigned char>(p[k]);
      // The lead byte tells the length of the UTF-8 sequence: "语" starts with E8 and takes 3
      // bytes. Copying whole sequences keeps the cut at 2,000 from splitting a character.
      const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      text += p.substr(k, n);
      k += n;
      ++chars;
    }
  }
  return text;
}

// The GTK window and the adapter that the typing and paste runs share. The fixture speaks a line
// protocol: a command is sent, then its one answer line is read.
struct Scene {
  std::unique_ptr<Child> fixture;
  std::unique_ptr<ports::PlatformAdapter> platform;
  std::string text = mixed_text();

  Scene() {
    fixture = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py"});
    // Waits for the fixture's first line, which it prints when it is ready, before the adapter is
    // made.
    fixture->line();
    platform = make_platform_adapter();
  }
  // Gives an empty string when the fixture does not answer or the answer is not JSON, so such a
  // read never equals the expected text.
  std::string field() {
    fixture->send("get entry");
    auto l = fixture->line();
    auto v = l ? json::parse(*l) : Result<json::Value>(fail("none"));
    return v ? (*v)["text"].get<std::string>() : std::string();
  }
  // The answer to each command is read here even though it is not used; left unread, it would be
  // taken by the next field() as its own. Then the adapter is polled, up to 300 times 10 ms apart,
  // until the captured target belongs to the fixture's process.
  void clear_and_focus() {
    fixture->send("clear entry");
    fixture->line();
    fixture->send("focus entry");
    fixture->line();
    for (int i = 0; i < 300; ++i) {
      auto t = platform->capture_target(false);
      if (t && t->contains("pid") && (*t)["pid"] == static_cast<std::uint32_t>(fixture->pid())) return;
      std::this_thread::sleep_for(10ms);
    }
  }
};

// Built on the first call, so runs that only use the clipboard do not start the window themselves.
Scene& scene() {
  static Scene s;
  return s;
}

// Hands over the time measured by the caller, which counts because the benchmarks are registered
// with UseManualTime. The counter is assigned, not summed, so it shows the last iteration.
void report(benchmark::State& state, Clock::duration d, bool exact) {
  state.SetIterationTime(std::chrono::duration<double>(d).count());
  state.counters["exact"] = exact ? 1 : 0;
}

void BM_TypeIntoEntry(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state) {
    s.clear_and_focus();
    const auto start = Clock::now();
    auto t = s.platform->capture_target(false);
    auto answer = s.platform->perform({{"action", "deliver"}, {"target", *t}, {"text", s.text}});
    // The clock stops before the read-back, so the time covers the capture and the delivery but
    // not the fixture's answer.
    const auto took = Clock::now() - start;
    const auto got = s.field();
    if (!answer)
      state.SetLabel(answer.error());
    else if (got != s.text)
      state.SetLabel("got " + std::to_string(got.size()) + " bytes of " + std::to_string(s.text.size()));
    report(state, took, answer && got == s.text);
  }
}

void BM_PasteIntoEntry(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state) {
    s.clear_and_focus();
    const auto start = Clock::now();
    auto answer = s.platform->perform(
        {{"action", "deliver_current"}, {"text", s.text}, {"generation", s.platform->paste_target_generation()}});
    // Unlike typing, a paste is answered before the application has necessarily inserted the text,
    // so the field is polled every 1 ms, for at most 30 s, and the clock runs until the text is
    // there.
    std::string got;
    while (answer && (got = s.field()) != s.text && Clock::now() - start < 30s) std::this_thread::sleep_for(1ms);
    if (!answer)
      state.SetLabel(answer.error());
    else if (got != s.text)
      state.SetLabel("got " + std::to_string(got.size()) + " bytes of " + std::to_string(s.text.size()));
    report(state, Clock::now() - start, answer && got == s.text);
  }
}

// The text goes through a file, which keeps it clear of shell quoting.
void BM_XdotoolTypeIntoEntry(benchmark::State& state) {
  auto& s = scene();
  const auto file = std::filesystem::temp_directory_path() / "kiv-bench-text";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(s.text.data(), 1, s.text.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    s.clear_and_focus();
    const auto start = Clock::now();
    run("xdotool type --file " + file.string());
    // Until the field stops changing.
    std::string last = s.field();
    // xdotool gives no receipt, so the typing counts as finished once the field has stayed the
    // same for 500 ms. The time reported ends at the last change: with that change seen at 4.2 s
    // the loop ends near 4.7 s, but 4.2 s is reported.
    auto stable_since = Clock::now();
    while (Clock::now() - stable_since < 500ms) {
      std::this_thread::sleep_for(20ms);
      auto now = s.field();
      if (now != last) {
        last = now;
        stable_since = Clock::now();
      }
    }
    report(state, stable_since - start, last == s.text);
  }
  std::filesystem::remove(file);
}

// Writes 5 MiB of a fixed byte pattern, not a real picture; the clipboard carries it under the
// image/png name without needing it to decode. Each call writes the same bytes: index 1 gives
// 2654435761 >> 13 = 324027, whose low byte is 187.
std::filesystem::path png_file() {
  auto file = std::filesystem::temp_directory_path() / "kiv-bench.png";
  std::string data(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return file;
}

void own_png_with_xclip(const std::filesystem::path& file) {
  // xclip has to stay alive to serve the selection, so it runs in the background; the loop then
  // waits until image/png is among the offered targets.
  run("xclip -selection clipboard -t image/png -i " + file.string() + " >/dev/null 2>&1 &");
  for (int i = 0; i < 500; ++i) {
    if (run("xclip -selection clipboard -o -t TARGETS 2>/dev/null").find("image/png") != std::string::npos) return;
    std::this_thread::sleep_for(10ms);
  }
}

void BM_BackupPng(benchmark::State& state) {
  const auto file = png_file();
  own_png_with_xclip(file);
  auto clipboard = ports::make_x11_clipboard();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto items = clipboard->backup(ports::Selection::clipboard);
    // Exact means one item of 5,242,880 bytes; the content itself is not compared here.
    report(state, Clock::now() - start, items && items->size() == 1 && (*items)[0].data.size() == 5u * 1024 * 1024);
  }
}

void BM_XclipReadPng(benchmark::State& state) {
  const auto file = png_file();
  own_png_with_xclip(file);
  for (auto _ : state) {
    const auto start = Clock::now();
    // cmp is silent and "same" is printed only when every byte matches, so a short or failed read
    // gives another output.
    const auto same = run("xclip -selection clipboard -o -t image/png | cmp -s - " + file.string() + " && echo same");
    report(state, Clock::now() - start, same == "same\n");
  }
}

void BM_RestorePlusRead(benchmark::State& state) {
  const auto file = png_file();
  own_png_with_xclip(file);
  auto clipboard = ports::make_x11_clipboard();
  // Saved once before the timing, so the loop measures only taking the clipboard and serving it to
  // a separate xclip process.
  auto items = clipboard->backup(ports::Selection::clipboard);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto owned = clipboard->own(ports::Selection::clipboard, *items);
    const auto same = run("xclip -selection clipboard -o -t image/png | cmp -s - " + file.string() + " && echo same");
    report(state, Clock::now() - start, owned && same == "same\n");
  }
}

// The counterpart of BM_RestorePlusRead: the time includes starting xclip and waiting, in steps of
// 10 ms, until it offers the data.
void BM_XclipOwnerPlusRead(benchmark::State& state) {
  const auto file = png_file();
  for (auto _ : state) {
    const auto start = Clock::now();
    own_png_with_xclip(file);
    const auto same = run("xclip -selection clipboard -o -t image/png | cmp -s - " + file.string() + " && echo same");
    report(state, Clock::now() - start, same == "same\n");
  }
}

// The iteration count is fixed, so the library does not repeat these long runs to reach its usual
// minimum time.
BENCHMARK(BM_TypeIntoEntry)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteIntoEntry)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XdotoolTypeIntoEntry)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupPng)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XclipReadPng)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestorePlusRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XclipOwnerPlusRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::delivery

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
