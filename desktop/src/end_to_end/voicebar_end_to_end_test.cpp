// The voice bar of the real program on a desktop of its own, while a
// dictation runs into another program's window: the real pointer drags the
// bar by its pill while that window keeps the focus, and an answer makes the
// bar taller upwards, its bottom edge where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "delivery/testing/child_process.hpp"
#include "end_to_end/testing/dictation_rig.hpp"
#include "testing/test_dir.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using delivery::testing::run;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  int bottom() const { return y + h; }
};

std::ostream& operator<<(std::ostream& o, const Rect& r) { return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The voice bar's window on the screen, while it is shown.
std::optional<Rect> bar_rect() {
  const std::string id = trimmed(run("xdotool search --onlyvisible --name '^Kiv Voice Bar$' 2>/dev/null | head -1"));
  if (id.empty()) return std::nullopt;
  const std::string info = run("xwininfo -id " + id + " 2>/dev/null");
  auto field = [&](std::string_view name) -> std::optional<int> {
    auto at = info.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.c_str() + at + name.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  auto w = field("Width:"), h = field("Height:");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

// What the bar's page last reported of itself: its view's size and where its
// buttons and drag areas are, in the page's pixels.
struct BarPage {
  int view_w = 0, view_h = 0;
  std::map<std::string, Rect> at;
  std::optional<Rect> find(const std::string& key) const {
    auto it = at.find(key);
    return it == at.end() ? std::nullopt : std::optional<Rect>(it->second);
  }
};

std::optional<BarPage> bar_page(const std::string& trace) {
  static constexpr std::string_view kPrefix = "probe:voicebar:rects:";
  std::optional<BarPage> last;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v || !v->is_object() || !(*v)["stage"].is_string()) continue;
    const std::string& stage = (*v)["stage"].get_ref<const std::string&>();
    if (!stage.starts_with(kPrefix)) continue;
    auto r = json::parse(stage.substr(kPrefix.size()));
    if (!r || !r->is_object() || !(*r)["view"].is_array()) continue;
    BarPage page;
    page.view_w = (*r)["view"][0].get<int>();
    page.view_h = (*r)["view"][1].get<int>();
    if (r->contains("at") && (*r)["at"].is_object()) {
      for (auto e = (*r)["at"].begin(); e != (*r)["at"].end(); ++e) {
        const auto& d = e.value();
        page.at[e.key()] = Rect{d[0].get<int>(), d[1].get<int>(), d[2].get<int>(), d[3].get<int>()};
      }
    }
    last = page;
  }
  return last;
}

// The active window (as the window manager says) and the window with the
// keyboard focus (as the X server says).
struct Focus {
  std::string active;
  std::string input;
  bool operator==(const Focus&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Focus& f) {
  return o << "active " << f.active << ", input " << f.input;
}

Focus focus_now() {
  return {trimmed(run("xdotool getactivewindow 2>/dev/null")), trimmed(run("xdotool getwindowfocus 2>/dev/null"))};
}

bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

void screenshot(const std::string& name) {
  const fs::path shot = fs::path(KIV_BINARY_DIR) / name;
  EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
}

class VoicebarEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = DictationRig::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
    if (std::system("command -v xwininfo import >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xwininfo and import";
    rig = std::make_unique<DictationRig>(fresh_test_dir());
  }

  std::string evidence() {
    std::ostringstream out;
    out << "\n--- focus now: " << focus_now().active << " / " << focus_now().input;
    if (auto r = bar_rect()) out << "\n--- bar now: " << *r;
    out << "\n--- program log\n" << rig->program_log() << "\n--- trace, without the snapshots\n";
    std::istringstream trace(rig->trace_text());
    for (std::string line; std::getline(trace, line);) {
      if (line.find(":snapshot:") == std::string::npos) out << line << "\n";
    }
    return out.str();
  }

  // Waits until the bar is shown, the window manager has stopped moving it
  // (the same rectangle on three polls in a row) and the page's view has the
  // window's size; `also` must hold for that rectangle too.
  std::optional<Rect> settled_bar(const std::function<bool(const Rect&, const BarPage&)>& also,
                                  std::chrono::seconds limit = 90s) {
    std::optional<Rect> last;
    int same = 0;
    poll(
        [&] {
          auto now = bar_rect();
          auto page = bar_page(rig->trace_text());
          bool fits = now && page && page->view_w == now->w && page->view_h == now->h && also(*now, *page);
          same = fits && last && *last == *now ? same + 1 : 0;
          last = fits ? now : std::nullopt;
          return same >= 2;
        },
        limit);
    return same >= 2 ? last : std::nullopt;
  }

  // The bar once it has not moved for half a second.
  std::optional<Rect> steady_bar() {
    std::optional<Rect> last;
    int same = 0;
    poll(
        [&] {
          auto now = bar_rect();
          same = now && now == last ? same + 1 : 0;
          last = now;
          return same >= 25;
        },
        60s);
    return same >= 25 ? last : std::nullopt;
  }

  // Waits until the fixture's window is the active one again (the record
  // chord's key grab takes the focus for a moment).
  bool fixture_active() {
    const std::string pid = std::to_string(rig->fixture_pid()) + "\n";
    return poll([&] { return run("xdotool getactivewindow getwindowpid 2>/dev/null") == pid; }, 60s);
  }

  std::unique_ptr<DictationRig> rig;
};

TEST_F(VoicebarEndToEnd, DraggingMovesTheBarAndAnAnswerGrowsItUpwardsWhileTheFocusStays) {
  // The transcript arrives, the chat fails: the dictation ends with the error
  // and the kept transcript as its answer, several lines in the bar.
  rig->server.always("/v1/audio/transcriptions", rig->after_focus_returns(transcript_answer()));
  rig->server.always("/v1/chat/completions", error_answer(500, "server_error"));
  ASSERT_EQ(rig->write_settings(), "");
  ASSERT_EQ(rig->start_fixture(), "");
  ASSERT_EQ(rig->start_program(), "");

  ASSERT_TRUE(rig->start_recording()) << "no dictation started" << evidence();
  ASSERT_TRUE(rig->wait_recording_stream(true)) << evidence();
  ASSERT_TRUE(rig->wait_phase({"listening"})) << evidence();
  ASSERT_TRUE(fixture_active()) << evidence();
  const Focus focus = focus_now();
  ASSERT_FALSE(focus.active.empty());
  ASSERT_FALSE(focus.input.empty());

  // The listening bar: the pill alone, at its place above the bottom edge.
  auto placed = settled_bar([](const Rect&, const BarPage& page) { return page.find("#bar-pill").has_value(); });
  ASSERT_TRUE(placed) << evidence();
  // The pill alone asks for the bar's least height; a window the toolkit
  // sized to its page's natural size on showing came out taller.
  EXPECT_EQ(placed->h, 74) << *placed;
  const Rect pill = *bar_page(rig->trace_text())->find("#bar-pill");
  screenshot("voicebar-listening.png");

  // Press on the pill. The drag begins once the press has reached the
  // program, a moment later: step the pointer until the bar follows it.
  const int px = placed->x + pill.x + pill.w / 2, py = placed->y + pill.y + pill.h / 2;
  auto move_to = [](int x, int y) {
    return xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
  };
  ASSERT_TRUE(move_to(px, py));
  ASSERT_TRUE(xdotool("mousedown 1"));
  int qx = px, qy = py;
  bool started = false;
  for (int k = 1; k <= 100 && !started; ++k) {
    qx = px - 3 * k;
    qy = py - 4 * k;
    ASSERT_TRUE(move_to(qx, qy));
    started = poll([&] { return bar_rect() != placed; }, 100ms);
  }
  ASSERT_TRUE(started) << "the bar never followed the pointer" << evidence();
  const auto first = steady_bar();
  ASSERT_TRUE(first) << evidence();
  // From there the bar keeps its offset to the pointer.
  const int dx = -120, dy = -150;
  ASSERT_TRUE(move_to(qx + dx, qy + dy));
  const Rect dragged{first->x + dx, first->y + dy, first->w, first->h};
  ASSERT_TRUE(poll([&] { return bar_rect() == dragged; }, 60s)) << "expected " << dragged << evidence();
  const Focus during = focus_now();
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_EQ(first->w, placed->w);
  EXPECT_EQ(first->h, placed->h);
  // The pointer moved at most 3 px and 4 px a step before the drag began.
  EXPECT_LE(std::abs(dragged.x - placed->x - (qx + dx - px)), px - qx) << dragged << " from " << *placed;
  EXPECT_LE(std::abs(dragged.y - placed->y - (qy + dy - py)), py - qy) << dragged << " from " << *placed;
  EXPECT_EQ(during, focus) << "the press on the bar took the focus";
  screenshot("voicebar-dragged.png");

  // Once released, the pointer no longer carries the bar. The speech takes
  // seconds to play; the bar must not have moved meanwhile.
  ASSERT_TRUE(move_to(qx + dx + 80, qy + dy + 60));
  ASSERT_TRUE(rig->play(rig->speech_clip()));
  EXPECT_EQ(bar_rect(), dragged) << evidence();
  EXPECT_EQ(focus_now(), focus) << "the focus moved after the drag";

  // The answer shows the bar at its place again and the page makes it as
  // tall as the answer: it grows upwards from the same bottom edge.
  rig->press_record_chord();
  auto failed = rig->wait_phase({"failed", "completed", "cancelled"});
  ASSERT_TRUE(failed) << evidence();
  ASSERT_EQ((*failed)["session"].value("phase", ""), "failed") << json::write(*failed);
  ASSERT_FALSE(failed->value("answer", "").empty()) << json::write(*failed);
  auto grown = settled_bar([&](const Rect& r, const BarPage&) { return r.h > placed->h; });
  ASSERT_TRUE(grown) << evidence();
  EXPECT_EQ(grown->bottom(), placed->bottom()) << *grown << " from " << *placed;
  // The whole answer fits: its handle and buttons lie inside the window.
  const auto answer = bar_page(rig->trace_text());
  for (const std::string key : {"drag", "#bar-copy", "#bar-dismiss"}) {
    auto r = answer->find(key);
    ASSERT_TRUE(r) << key << evidence();
    EXPECT_GE(r->y, 0) << key << " cut off at the top: " << *r;
    EXPECT_LE(r->bottom(), answer->view_h) << key << ": " << *r;
  }
  EXPECT_EQ(grown->x, placed->x);
  EXPECT_EQ(grown->w, placed->w);
  ASSERT_TRUE(fixture_active()) << evidence();
  EXPECT_EQ(focus_now(), focus) << "showing the answer took the focus";
  screenshot("voicebar-answer.png");
}

}  // namespace
}  // namespace kiv::testing
