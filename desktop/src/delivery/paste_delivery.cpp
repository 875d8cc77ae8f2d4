/*
 * Records the focused window as a paste target that can be used once, then pastes text into it
 * through the clipboard if nothing recorded has changed. A capture puts its record in slot_ and
 * returns a token; paste_with_receipt takes the record out by that token, verifies it and runs
 * paste_steps, which checks again around the clipboard write before it sends the keys.
 * paste_through_clipboard shares those steps but brings its own check and does not touch slot_.
 * Raising generation_ makes earlier targets, and captures still under way, fail; slot_mutex_
 * guards slot_.
 */
#include "delivery/paste_delivery.hpp"

#include "core/base/text_ops.hpp"
#include "core/base/utf16_text.hpp"
#include "core/base/utf8.hpp"
#include "delivery/accessibility_worker.hpp"
#include "delivery/delivery_texts.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;
using ports::ClipboardItem;
using ports::Selection;

std::string new_token(Random& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  return hex_lower(bytes);
}

// ---- paste target and paste ------------------------------------------------

PasteDelivery::PasteDelivery(DeliveryEnvironment& env, ClipboardLayer& clipboard, UiaWorker& uia)
    : env_(env), clipboard_(clipboard), uia_(uia) {}

void PasteDelivery::clear_paste_target() {
  // The number rises before the slot is emptied. A capture that already holds the lock may still
  // store its record, but the reset removes it; one that gets the lock later sees the new number
  // and fails.
  generation_.fetch_add(1);
  std::lock_guard lock(slot_mutex_);
  slot_.reset();
}

// Fails unless the window still belongs to the given process. A focus of 0 counts as no focus, so
// callers never get 0 as a success.
Result<ports::WindowId> PasteDelivery::focus_of_window(ports::WindowId window, std::uint32_t pid) {
  auto owner = env_.windows.window_process(window);
  if (!owner || *owner != pid) return fail(std::string(kUnverifiable));
  auto focus = env_.windows.focus_in_window(window);
  if (!focus || *focus == 0) return fail(std::string(kUnverifiable));
  return *focus;
}

Status PasteDelivery::check_paste_focus_window(ports::WindowId foreground, ports::WindowId focus) {
  auto& w = env_.windows;
  if (w.foreground_window() != foreground || !w.is_window(focus) || !w.is_enabled(focus))
    return fail(std::string(kUnverifiable));
  auto current = w.focus_in_window(foreground);
  if (!current || *current != focus) return fail(std::string(kUnverifiable));
  return {};
}

// The caller passes the generation it started from, so a clear between its request and any later
// step here makes the capture fail.
Result<json::Value> PasteDelivery::capture_paste_target(std::uint64_t generation, bool allow_own_process) {
  auto& w = env_.windows;
  const auto window = w.foreground_window();
  auto pid = window ? w.window_process(window) : std::nullopt;
  if (!window || !pid || (!allow_own_process && *pid == w.own_process_id()) || generation != generation_.load())
    return fail(std::string(kNoExternalFocus));
  auto focus = focus_of_window(window, *pid);
  if (!focus) return fail(focus.error());
  if (auto ok = check_paste_focus_window(window, *focus); !ok) return fail(ok.error());
  // The focused window may belong to another process than the top-level one, as with embedded
  // content, so both process ids are kept and checked.
  auto focus_pid = w.window_process(*focus);
  if (!focus_pid) return fail(std::string(kUnverifiable));
  json::Value detail = json::Value::object();
  detail["uia_stage"] = "paste_native_focus";
  detail["cross_process_child"] = *focus_pid != *pid;
  env_.write_trace(std::move(detail));

  UiaRequest guard;
  guard.kind = UiaKind::paste_focus_guard;
  guard.window = window;
  guard.generation = uia_.generation();
  auto answer = uia_.call(std::move(guard));
  if (!answer) return fail(answer.error());
  if (!answer->is_object() || !answer->contains("token") || !(*answer)["token"].is_string())
    return fail(std::string(kUnverifiable));

  PasteTarget record;
  record.uia_focus_token = (*answer)["token"].get<std::string>();
  record.token = new_token(env_.random);
  if (auto ok = bind_target(record, window, *pid, *focus, *focus_pid, generation, 5s); !ok) return fail(ok.error());
  // The accessibility call above takes time, so the finished record is verified in full before it
  // is offered.
  if (auto ok = verify_paste_target(record); !ok) return fail(ok.error());

  std::lock_guard lock(slot_mutex_);
  // Tested again under the lock, which pairs with the order in clear_paste_target; without it, a
  // target cleared meanwhile could still be stored.
  if (generation_.load() != generation) return fail(std::string(kUnverifiable));
  json::Value target = json::Value::object();
  target["input_token"] = record.token;
  target["input_adapter"] = "current_paste";
  target["pid"] = *pid;
  target["hwnd"] = window;
  target["delivery_supported"] = true;
  target["receipt_supported"] = false;
  target["native_focus_cross_process"] = *focus_pid != *pid;
  slot_ = std::move(record);
  return target;
}

Result<json::Value> PasteDelivery::compat_paste_class_check(ports::WindowId window, std::uint32_t pid) {
  // No focus window here has a standard edit class: every focus qualifies.
  if (auto focus = focus_of_window(window, pid); !focus) return fail(focus.error());
  return report_compat_paste_target(window, pid);
}

// Makes a target without an accessibility token, so verify_paste_target stops after its window and
// process checks. It lives for an hour instead of the 5 s of capture_paste_target.
Result<json::Value> PasteDelivery::report_compat_paste_target(ports::WindowId window, std::uint32_t pid) {
  auto& w = env_.windows;
  // Read before the accessibility call, so that a clear during the call is caught below.
  const auto g = generation_.load();
  UiaRequest check;
  check.kind = UiaKind::native_focus_check;
  check.window = window;
  check.process_id = pid;
  check.generation = uia_.generation();
  if (auto answer = uia_.call(std::move(check)); !answer) return fail(answer.error());
  auto focus = focus_of_window(window, pid);
  if (!focus) return fail(focus.error());
  auto focus_pid = w.window_process(*focus);
  if (!focus_pid || w.foreground_window() != window) return fail(std::string(kUnverifiable));
  PasteTarget record;
  record.token = new_token(env_.random);
  std::lock_guard lock(slot_mutex_);
  if (generation_.load() != g) return fail(std::string(kUnverifiable));
  // This runs with slot_mutex_ held, so bind_target must not take that lock.
  if (auto ok = bind_target(record, window, pid, *focus, *focus_pid, g, 3600s); !ok) return fail(ok.error());
  json::Value target = json::Value::object();
  target["input_token"] = record.token;
  target["input_adapter"] = "compat_paste";
  target["delivery_supported"] = true;
  target["receipt_supported"] = false;
  target["selection"] = "";
  target["length"] = 0;
  slot_ = std::move(record);
  return target;
}

Status PasteDelivery::bind_target(PasteTarget& record, ports::WindowId window, std::uint32_t pid, ports::WindowId focus,
                                  std::uint32_t focus_pid, std::uint64_t generation, std::chrono::seconds lifetime) {
  auto& w = env_.windows;
  // Process ids get reused, so each is stored with its start time. Both times are read before the
  // record is changed, and a failure leaves it untouched.
  auto focus_start = w.process_start_time(focus_pid);
  if (!focus_start) return fail(focus_start.error());
  auto start = w.process_start_time(pid);
  if (!start) return fail(start.error());
  record.focus_start_time = *focus_start;
  record.start_time = *start;
  record.deadline = w.now() + lifetime;
  record.generation = generation;
  record.window = window;
  record.focus = focus;
  record.focus_process_id = focus_pid;
  record.process_id = pid;
  return {};
}

Status PasteDelivery::verify_paste_target(const PasteTarget& r) {
  auto& w = env_.windows;
  const auto refuse = [] { return fail(std::string(kUnverifiable)); };
  if (r.generation != generation_.load()) return refuse();
  if (w.now() >= r.deadline || !w.is_window(r.window)) return refuse();
  // An owner that cannot be found is an empty optional, which equals no process id, so this
  // refuses as well.
  if (w.window_process(r.window) != r.process_id) return refuse();
  auto start = w.process_start_time(r.process_id);
  if (!start) return fail(start.error());
  // The same id with another start time is a new process that was given the old number.
  if (*start != r.start_time) return refuse();
  if (w.window_process(r.focus) != r.focus_process_id) return refuse();
  auto focus_start = w.process_start_time(r.focus_process_id);
  if (!focus_start) return fail(focus_start.error());
  if (*focus_start != r.focus_start_time) return refuse();
  // Used before and after the accessibility check, since the focus can move while that call runs.
  const auto same_focus = [&] {
    if (w.foreground_window() != r.window) return false;
    auto focus = focus_of_window(r.window, r.process_id);
    return focus && *focus == r.focus;
  };
  if (!same_focus()) return refuse();
  // Targets from report_compat_paste_target end here; paste_with_receipt makes their accessibility
  // check itself.
  if (!r.uia_focus_token) return {};
  if (auto ok = check_paste_focus_window(r.window, r.focus); !ok) return ok;
  if (auto answer = uia_.check_paste_focus(r.window, *r.uia_focus_token); !answer) return fail(answer.error());
  if (r.generation != generation_.load() || !same_focus()) return refuse();
  return {};
}

Status PasteDelivery::wait_for_key_release() {
  auto& w = env_.windows;
  const auto deadline = w.now() + 750ms;
  // The keys are looked at before the clock, so a release seen on the last round still succeeds.
  while (w.keys_held()) {
    if (w.now() >= deadline) return fail(std::string(kReleaseKeys));
    w.sleep_for(10ms);
  }
  return {};
}

Result<PasteDelivery::Dispatch> PasteDelivery::paste_steps(std::string_view text, ports::WindowId window,
                                                           const std::function<Status()>& recheck, bool check_text) {
  if (check_text && (text.empty() || text.size() > kMaxPasteBytes || !is_pasteable_text(text)))
    return fail(std::string(kInvalidInputText));
  if (auto ok = wait_for_key_release(); !ok) return fail(ok.error());
  // Up to 750 ms may have passed in the wait, so the target is checked again before the clipboard
  // is touched.
  if (auto ok = recheck(); !ok) return fail(ok.error());
  const auto chord = env_.windows.paste_chord(window);
  // The text must go where the chord will read it: one chord pastes from the primary selection,
  // the others from the clipboard.
  const auto selection = chord == ports::PasteChord::shift_insert_primary ? Selection::primary : Selection::clipboard;
  auto tx = clipboard_.write_transaction(selection, text, recheck);
  if (!tx) return fail(tx.error());
  // The write takes time too. From here to the intact check, a failure has to put the old content
  // back before it returns.
  if (auto ok = recheck(); !ok) {
    clipboard_.restore(*tx);
    return fail(ok.error());
  }
  if (env_.windows.keys_held()) {
    clipboard_.restore(*tx);
    return fail(std::string(kKeysChanged));
  }
  // No restore here: the content is no longer this transaction's, and putting the old one back
  // could overwrite a newer copy.
  if (!clipboard_.intact(*tx)) return fail(std::string(kClipboardChanged));
  Dispatch d;
  d.accepted = env_.windows.send_paste_chord(chord);
  // Four accepted events make a complete chord. After fewer, say 2, keys may still be down, so the
  // release is told how many went through. The result is still returned, as the callers need the
  // transaction to restore the clipboard.
  if (d.accepted < 4) env_.windows.release_paste_chord(chord, d.accepted);
  d.tx = std::move(*tx);
  return d;
}

Result<json::Value> PasteDelivery::paste_with_receipt(const json::Value& request, bool insert) {
  PasteTarget record;
  {
    std::lock_guard lock(slot_mutex_);
    const json::Value* token = nullptr;
    if (request.is_object() && request.contains("target") && request["target"].is_object() &&
        request["target"].contains("input_token"))
      token = &request["target"]["input_token"];
    if (!slot_ || !token || !token->is_string() || token->get<std::string>() != slot_->token)
      return fail(std::string(kUnverifiable));
    // The record leaves the slot before any further check, so a token works once, even if the
    // paste then fails or insert is false. Of two calls with the same token, the second finds the
    // slot empty.
    record = std::move(*slot_);
    slot_.reset();
  }
  if (auto ok = verify_paste_target(record); !ok) return fail(ok.error());
  if (!record.uia_focus_token) {
    UiaRequest check;
    check.kind = UiaKind::native_focus_check;
    check.window = record.window;
    check.process_id = record.process_id;
    check.generation = uia_.generation();
    if (auto answer = uia_.call(std::move(check)); !answer) return fail(answer.error());
  }
  json::Value result = json::Value::object();
  result["ok"] = true;
  if (!insert) return result;
  if (!request.contains("text") || !request["text"].is_string()) return fail(std::string(kUnverifiable));
  const std::string text = request["text"].get<std::string>();
  // Each recheck repeats the full verification, deadline included, so a target that expires while
  // keys are held is refused.
  auto dispatched = paste_steps(
      text, record.window, [&] { return verify_paste_target(record); }, true);
  if (!dispatched) return fail(dispatched.error());
  const bool complete = dispatched->accepted == 4;
  // The restore is arranged before the outcome is judged, so an incomplete chord gets it too. It
  // is given the focus process, which may differ from the window's.
  clipboard_.restore_after_paste(std::move(dispatched->tx), record.focus_process_id);
  if (!complete) return fail(std::string(kPasteNotConfirmed));
  // Accepted keys do not prove that the text arrived, so success is reported without a receipt.
  result["verified"] = false;
  result["input_adapter"] = record.uia_focus_token ? "current_paste" : "compat_paste";
  return result;
}

Result<ClipboardTransaction> PasteDelivery::paste_through_clipboard(std::string_view text, ports::WindowId window,
                                                                    const std::function<Status()>& recheck) {
  auto dispatched = paste_steps(text, window, recheck, true);
  if (!dispatched) return fail(dispatched.error());
  if (dispatched->accepted < 4) {
    // On an incomplete chord the caller gets no transaction, so the restore is arranged here, with
    // 0 for a process that cannot be found. After a complete one, restoring is the caller's duty.
    auto pid = env_.windows.window_process(window);
    clipboard_.restore_after_paste(std::move(dispatched->tx), pid.value_or(0));
    return fail(std::string(kPasteNotConfirmed));
  }
  return std::move(dispatched->tx);
}

}  // namespace kiv::delivery
