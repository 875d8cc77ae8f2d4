/*
 * Supplies the input self-test with a paste target and a clipboard whose contents it knows. The
 * first opaque operation starts a thread that opens the host window and serves it until the object
 * is destroyed; its callbacks update atomic counters that "status" reads from other threads.
 * Clipboard operations need no such thread: they write known texts through the adapter's clipboard
 * layer and check what is left after a restore.
 */
#include "probes/input_fixtures.hpp"

#include "core/base/utf16_text.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;

namespace {

// The texts differ from one another, so a check can tell which write the clipboard holds.
constexpr std::string_view kBaseline = "Kiv synthetic clipboard baseline";
constexpr std::string_view kPending = "Kiv synthetic pending paste";
constexpr std::string_view kLaterCopy = "Kiv synthetic later user copy";
constexpr std::string_view kDelayedReceipt = "未确认🙂";
// Five UTF-16 units long: three for the characters and a surrogate pair for the emoji.
constexpr std::u16string_view kOpaquePasteText = u"不透明🙂";

}  // namespace

// The thread uses the host window, the counters and the adapter, so it is joined before any member
// goes away. It sees the stop request after its current serve call, which is given 100 ms.
InputFixtures::~InputFixtures() {
  if (host_thread_.joinable()) {
    host_thread_.request_stop();
    host_thread_.join();
  }
}

std::uint64_t InputFixtures::start_opaque_host() {
  // Callers that arrive during the first start wait here for its result. A start that returns
  // without a window is not tried again, and host_ stays 0.
  std::call_once(host_once_, [this] {
    std::promise<std::uint64_t> ready;
    auto window = ready.get_future();
    host_window_ = make_host_ ? make_host_() : nullptr;
    if (!host_window_) return;
    try {
      host_thread_ =
          std::jthread([this, r = std::move(ready)](std::stop_token stop) mutable { host_thread(std::move(r), stop); });
    } catch (const std::system_error&) {
      // std::jthread throws when the system cannot start a thread; that too leaves host_ at 0.
      return;
    }
    if (window.wait_for(3s) == std::future_status::ready) host_ = window.get();
  });
  return host_;
}

// The window is opened and served on this same thread. Both paths set the promise, because
// start_opaque_host is waiting on it.
void InputFixtures::host_thread(std::promise<std::uint64_t> ready, std::stop_token stop) {
  const auto window = host_window_->open();
  if (!window) {
    ready.set_value(0);
    return;
  }
  // Take the focus once it is on the screen.
  platform_.environment().windows.request_activation(window);
  ready.set_value(window);
  const ports::OpaqueHostEvents events{
      .paste = [this] { counters_.pastes.fetch_add(1); },
      .enter = [this] { counters_.enters.fetch_add(1); },
      .pasted_text =
          [this](std::string_view text) {
            // With five units expected, a six-unit text clears the flag, while a shorter text or
            // one that cannot be converted leaves it as it was.
            auto units = to_utf16(text);
            // A text as long as the expected one sets or clears the flag:
            // only the expected text itself, nothing after it, is a match.
            if (units && units->size() >= kOpaquePasteText.size())
              counters_.text_matches.store(*units == kOpaquePasteText);
          },
  };
  while (!stop.stop_requested() && host_window_->serve(100ms, events)) {
  }
}

// Every name starts the host first, even "status" or an unknown one, so a missing host is reported
// before an unknown operation.
Result<json::Value> InputFixtures::opaque_operation(std::string_view name) {
  const auto host = start_opaque_host();
  if (!host) return fail(std::string(kOpaqueHostUnavailable));
  auto& w = platform_.environment().windows;
  if (name == "hide") {
    host_window_->hide();
    json::Value v = json::Value::object();
    v["ok"] = true;
    return v;
  }
  if (name == "status") {
    json::Value v = json::Value::object();
    v["pastes"] = counters_.pastes.load();
    v["enters"] = counters_.enters.load();
    v["text_matches"] = counters_.text_matches.load();
    return v;
  }
  if (name == "capture") {
    const auto own = w.own_process_id();
    const auto deadline = w.now() + 2s;
    for (;;) {
      auto focus = platform_.paste().focus_of_window(host, own);
      // The host must be both the foreground window and the holder of the focus before it is
      // captured as the target.
      if (w.foreground_window() == host && focus && *focus == host) {
        // Earlier targets and captures are dropped before the new one is reported, not after,
        // which would discard it again.
        platform_.clear_paste_target();
        platform_.invalidate_uia_captures();
        return platform_.paste().report_compat_paste_target(host, own);
      }
      // Tested after an attempt, so the focus is looked at least once; after that it is polled
      // every 10 ms for up to 2 s.
      if (w.now() >= deadline) return fail(std::string(kOpaqueFocusUnavailable));
      w.sleep_for(10ms);
    }
  }
  return fail(std::string(kUnknownOpaqueOperation));
}

Result<json::Value> InputFixtures::clipboard_operation(std::string_view name) {
  auto& layer = platform_.clipboard();
  const auto selection = ports::Selection::clipboard;
  if (name == "seed") {
    if (auto ok = layer.seed_synthetic(kBaseline); !ok) return fail(ok.error());
    json::Value v = json::Value::object();
    v["ok"] = true;
    return v;
  }
  if (name == "status") {
    auto baseline = layer.check_synthetic(kBaseline, true);
    if (!baseline) return fail(baseline.error());
    auto pending = layer.check_synthetic(kDelayedReceipt, false);
    if (!pending) return fail(pending.error());
    json::Value v = json::Value::object();
    v["baseline"] = *baseline;
    v["pending"] = *pending;
    return v;
  }
  // Three transactions in turn: an undisturbed one must restore the baseline, one overtaken by a
  // later copy must refuse and keep that copy, and one with an altered marker must refuse.
  if (name == "race") {
    if (auto ok = layer.seed_synthetic(kBaseline); !ok) return fail(ok.error());
    auto t1 = layer.write_transaction(selection, kPending, {});
    if (!t1) return fail(t1.error());
    bool restored = layer.restore(*t1);
    auto check = layer.check_synthetic(kBaseline, true);
    if (!check) return fail(check.error());
    restored = restored && *check;
    auto t2 = layer.write_transaction(selection, kPending, {});
    if (!t2) return fail(t2.error());
    if (auto ok = layer.seed_synthetic(kLaterCopy); !ok) return fail(ok.error());
    // Refusing is only half the proof; the check below also requires the later copy to be still
    // there.
    bool preserved = !layer.restore(*t2);
    check = layer.check_synthetic(kLaterCopy, true);
    if (!check) return fail(check.error());
    preserved = preserved && *check;
    auto t3 = layer.write_transaction(selection, kPending, {});
    if (!t3) return fail(t3.error());
    // Flipping one bit is enough to make the marker differ from the one this transaction wrote.
    t3->marker[0] ^= 1;
    const bool wrong_marker_rejected = !layer.restore(*t3);
    // Leaves the baseline on the clipboard in place of the pending text of the third transaction.
    if (auto ok = layer.seed_synthetic(kBaseline); !ok) return fail(ok.error());
    json::Value v = json::Value::object();
    v["restored"] = restored;
    v["later_copy_preserved"] = preserved;
    v["wrong_marker_rejected"] = wrong_marker_rejected;
    return v;
  }
  return fail(std::string(kUnknownClipboardOperation));
}

}  // namespace kiv::delivery
