// Local overhead of whole dictations in the real program (inside
// scripts/with-desktop.sh; scripts/bench-dictation.sh runs it): from the stop
// press (T0) until the focused field holds the text, less the time the model
// service itself took, beside `xdotool type` of the same text into the same
// field until it holds it.
//
//   end_to_end_dictation_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/testing/dictation_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::testing::DictationRig;

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Turns a monotonic nanosecond stamp into a steady_clock time point so it can be subtracted from
// the server's times. This relies on steady_clock counting CLOCK_MONOTONIC, as it does with
// libstdc++ on Linux; stamps from another clock would give meaningless differences.
std::chrono::steady_clock::time_point at_ns(std::int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Sorts its own copy, so the caller's run order stays. With 5 values it takes the third smallest;
// with 4 it takes index 2, the upper of the two middle ones. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const std::string& why) {
  std::fprintf(stderr, "end_to_end_dictation_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, and max lifts that to one run, so the medians
  // below have at least one value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto missing = DictationRig::missing_prerequisite(); !missing.empty()) return fail(missing);
  const auto dir = std::filesystem::path(KIV_BINARY_DIR) / "bench-dirs" / "end_to_end_dictation";
  std::filesystem::remove_all(dir);
  DictationRig rig(dir);
  rig.server.always("/v1/audio/transcriptions", rig.after_focus_returns(kiv::testing::transcript_answer()));
  rig.server.always("/v1/chat/completions", kiv::testing::refined_answer());
  if (auto e = rig.write_settings(); !e.empty()) return fail(e);
  if (auto e = rig.start_fixture(); !e.empty()) return fail(e);
  if (auto e = rig.start_program(); !e.empty()) return fail(e);
  const std::string text(kiv::testing::kRefined);

  std::vector<double> local, upload, between, after, service, typing;
  for (int run = 0; run < runs; ++run) {
    if (!rig.fixture_command("clear entry")) return fail("fixture gone");
    // The request list and the field log keep growing over the runs. These two counts mark where
    // this run's entries begin, so text from an earlier run cannot end the wait.
    const std::size_t before = rig.server.request_count();
    const std::size_t changes = rig.field_changes().size();
    rig.press_record_chord();
    if (!rig.wait_recording_stream(true) || !rig.wait_phase({"listening"})) return fail("never listening");
    if (!rig.play(rig.speech_clip())) return fail("paplay failed");
    // T0 is read before xdotool is launched, so the launch counts in L just as it does in X below.
    const auto t0 = at_ns(rig.press_record_chord());
    std::optional<kiv::testing::FieldChange> held;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      auto all = rig.field_changes();
      for (std::size_t i = changes; i < all.size(); ++i) {
        if (all[i].field == "entry" && all[i].text == text) held = all[i];
      }
      // The polling step does not blur the result: the time used is the fixture's own stamp on the
      // change, not the moment this loop noticed it.
      if (!held) std::this_thread::sleep_for(5ms);
    }
    if (!held) return fail("the field never held the text:\n" + rig.program_log());
    if (!rig.wait_phase({"completed", "failed", "cancelled"})) return fail("the dictation never ended");
    auto requests = rig.server.requests();
    // Exactly two new requests must exist, because the first is taken as the speech call and the
    // second as the chat call, and both answer times are dereferenced below.
    if (requests.size() != before + 2 || !requests[before].answered || !requests[before + 1].answered) {
      return fail("expected one transcription and one chat request per dictation");
    }
    const auto& speech = requests[before];
    const auto& chat = requests[before + 1];
    // With T0 at 50 ms, speech 100 to 140, chat 150 to 170 and the text at 200, own is 60 and
    // total 150. L is then 90, which equals upload 50 + between 10 + after 30.
    const double own = ms_between(speech.received, *speech.answered) + ms_between(chat.received, *chat.answered);
    const double total = ms_between(t0, at_ns(held->t_ns));
    local.push_back(total - own);
    service.push_back(own);
    upload.push_back(ms_between(t0, speech.received));
    between.push_back(ms_between(*speech.answered, chat.received));
    after.push_back(ms_between(*chat.answered, at_ns(held->t_ns)));

    // The same text typed by xdotool into the same field, to the same condition.
    if (!rig.fixture_command("clear entry")) return fail("fixture gone");
    const std::size_t typed_from = rig.field_changes().size();
    const auto start = std::chrono::steady_clock::now();
    // The text stands in single quotes for the shell, so it must not contain one itself.
    if (std::system(("xdotool type '" + text + "'").c_str()) != 0) return fail("xdotool type failed");
    std::optional<kiv::testing::FieldChange> typed;
    while (!typed && std::chrono::steady_clock::now() < start + 60s) {
      auto all = rig.field_changes();
      for (std::size_t i = typed_from; i < all.size(); ++i) {
        if (all[i].field == "entry" && all[i].text == text) typed = all[i];
      }
      if (!typed) std::this_thread::sleep_for(5ms);
    }
    if (!typed) return fail("xdotool type never completed the text");
    typing.push_back(ms_between(start, at_ns(typed->t_ns)));
    std::printf("run %d: L %.1f ms (upload %.1f, between calls %.1f, store+delivery %.1f; service %.1f)  X %.1f ms\n",
                run + 1, local.back(), upload.back(), between.back(), after.back(), service.back(), typing.back());
  }
  const double l = median(local), x = median(typing);
  std::printf("median of %d: L %.1f ms, X %.1f ms, L/X %.3f, L-X %.1f ms (target <= 50)\n", runs, l, x, l / x, l - x);
  // Each part's median is taken by itself and may come from a different run, so the parts need not
  // add up to the median L.
  std::printf("split (median): upload %.1f ms, between calls %.1f ms, store+delivery %.1f ms; service's own %.1f ms\n",
              median(upload), median(between), median(after), median(service));
  return 0;
}
