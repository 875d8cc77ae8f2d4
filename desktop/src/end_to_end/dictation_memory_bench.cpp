// Memory of the real program over many whole dictations (inside
// scripts/with-desktop.sh; scripts/bench-memory.sh runs it): the record
// chord, a second of speech into the virtual microphone, the stop, the
// scripted model service, the text in a GTK entry, again and again. After
// chosen dictations it waits for the program to settle and reads the
// proportional set size (PSS, shared pages divided among their users) of the
// program and every process it started (its web processes); it prints them
// and the growth from the tenth dictation to the last (target at most 5 %).
//
//   dictation_memory_bench [dictations] [rounds]
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/testing/dictation_rig.hpp"
#include "testing/process_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::DictationRig;

int fail(const std::string& why) {
  std::fprintf(stderr, "dictation_memory_bench: %s\n", why.c_str());
  return 1;
}

// PSS and private memory (clean and dirty pages no other process maps) in
// KiB of one process, from the kernel's rolled-up mapping figures; zeros
// when it is gone. PSS moves with what other programs on the machine share;
// the private figure does not.
struct Sizes {
  long pss = 0, own = 0;
};
Sizes sizes_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Sizes s;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) s.pss = std::atol(line.c_str() + 4);
    if (line.starts_with("Private_Clean:")) s.own += std::atol(line.c_str() + 14);
    if (line.starts_with("Private_Dirty:")) s.own += std::atol(line.c_str() + 14);
  }
  return s;
}

struct Memory {
  long program = 0;  // PSS, KiB
  long started = 0;  // PSS, KiB, everything the program started
  long own = 0;      // private memory of all of them, KiB
  long total() const { return program + started; }
};

Memory tree_memory(pid_t root) {
  auto parents = kiv::testing::process_parents();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parents) {
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second || grew;
    }
  }
  Memory m;
  for (pid_t pid : tree) {
    const Sizes s = sizes_kib(pid);
    (pid == root ? m.program : m.started) += s.pss;
    m.own += s.own;
  }
  return m;
}

// One whole dictation; empty or the problem.
std::string dictate(DictationRig& rig, const fs::path& clip, const std::string& text) {
  if (!rig.fixture_command("clear entry")) return "fixture gone";
  const std::size_t changes = rig.field_changes().size();
  rig.press_record_chord();
  if (!rig.wait_recording_stream(true) || !rig.wait_phase({"listening"})) return "never listening";
  if (!rig.play(clip)) return "paplay failed";
  rig.press_record_chord();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (bool held = false; !held;) {
    if (std::chrono::steady_clock::now() > deadline) return "the field never held the text:\n" + rig.program_log();
    auto all = rig.field_changes();
    for (std::size_t i = changes; i < all.size(); ++i) held = held || (all[i].field == "entry" && all[i].text == text);
    if (!held) std::this_thread::sleep_for(10ms);
  }
  if (!rig.wait_phase({"completed", "failed", "cancelled"})) return "the dictation never ended";
  if (!rig.wait_recording_stream(false)) return "the recording stream stayed open";
  return "";
}

// The program's memory once it has been left alone for a while after a
// dictation (its pages' collectors run on their own timers).
Memory settled(pid_t program) {
  std::this_thread::sleep_for(5s);
  return tree_memory(program);
}

// One round: a fresh program and `dictations` dictations; the memory after
// each dictation in `marks`.
std::string run_round(const fs::path& dir, int dictations, const std::vector<int>& marks,
                      std::map<int, std::vector<Memory>>& seen) {
  fs::remove_all(dir);
  DictationRig rig(dir);
  rig.server.always("/v1/audio/transcriptions", rig.after_focus_returns(kiv::testing::transcript_answer()));
  rig.server.always("/v1/chat/completions", kiv::testing::refined_answer());
  if (auto e = rig.write_settings(); !e.empty()) return e;
  if (auto e = rig.start_fixture(); !e.empty()) return e;
  if (auto e = rig.start_program(); !e.empty()) return e;
  // A second of the speech clip: enough for a dictation, short enough for
  // hundreds of them.
  const fs::path clip = dir / "speech-1s.wav";
  const std::string cut = "sox '" + rig.speech_clip().string() + "' '" + clip.string() + "' trim 0 1.0 2>/dev/null";
  if (std::system(cut.c_str()) != 0) return "sox could not cut the clip";
  const std::string text(kiv::testing::kRefined);
  for (int n = 1; n <= dictations; ++n) {
    if (auto e = dictate(rig, clip, text); !e.empty()) return "dictation " + std::to_string(n) + ": " + e;
    if (std::find(marks.begin(), marks.end(), n) == marks.end()) continue;
    Memory m = settled(rig.program_pid());
    seen[n].push_back(m);
    std::fprintf(stderr, "after %3d dictations: PSS %.1f MiB (program %.1f, web processes %.1f), private %.1f MiB\n", n,
                 static_cast<double>(m.total()) / 1024, static_cast<double>(m.program) / 1024,
                 static_cast<double>(m.started) / 1024, static_cast<double>(m.own) / 1024);
  }
  return "";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int dictations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (auto missing = DictationRig::missing_prerequisite(); !missing.empty()) return fail(missing);
  std::vector<int> marks;
  for (int n : {1, 10, 50, 100, 150}) {
    if (n < dictations) marks.push_back(n);
  }
  marks.push_back(dictations);
  std::map<int, std::vector<Memory>> seen;
  const auto dir = fs::path(KIV_BINARY_DIR) / "bench-dirs" / "dictation_memory";
  for (int round = 1; round <= rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round, rounds);
    if (auto e = run_round(dir, dictations, marks, seen); !e.empty()) return fail(e);
  }

  std::printf(
      "memory over %d dictations, %d round(s): PSS of the program and its web processes, 5 s after the\n"
      "dictation ended; median (lowest-highest) over the rounds, MiB\n",
      dictations, rounds);
  std::printf("%-12s  %-22s  %-22s  %-22s  %-22s\n", "dictations", "PSS total", "PSS program", "PSS web processes",
              "private total");
  auto column = [](const std::vector<Memory>& v, long (*pick)(const Memory&)) {
    std::vector<double> x;
    for (const auto& m : v) x.push_back(static_cast<double>(pick(m)) / 1024);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f (%.1f-%.1f)", median(x), *std::min_element(x.begin(), x.end()),
                  *std::max_element(x.begin(), x.end()));
    return std::string(buf);
  };
  for (int n : marks) {
    const auto& v = seen[n];
    std::printf("%-12d  %-22s  %-22s  %-22s  %-22s\n", n, column(v, [](const Memory& m) { return m.total(); }).c_str(),
                column(v, [](const Memory& m) { return m.program; }).c_str(),
                column(v, [](const Memory& m) { return m.started; }).c_str(),
                column(v, [](const Memory& m) { return m.own; }).c_str());
  }
  for (auto [name, pick] :
       {std::pair<const char*, long (*)(const Memory&)>{"PSS", [](const Memory& m) { return m.total(); }},
        {"private", [](const Memory& m) { return m.own; }}}) {
    std::vector<double> growth;
    for (std::size_t i = 0; i < seen[dictations].size(); ++i) {
      const double at10 = static_cast<double>(pick(seen[10][i]));
      growth.push_back(at10 > 0 ? static_cast<double>(pick(seen[dictations][i])) / at10 : 0);
    }
    const double ratio = median(growth);
    std::printf("verdict memory (%s): after %d dictations %.3fx the tenth's (target at most 1.05x): %s\n", name,
                dictations, ratio, ratio <= 1.05 ? "met" : "missed");
  }
  return 0;
}
