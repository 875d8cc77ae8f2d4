/*
 * Puts text into the captured field and reports success only after reading the result back.
 * deliver() uses up the capture, and deliver_via_uia() brings the window forward, proves the field
 * unchanged and computes the expected text and caret. Then value_way() writes the whole value and
 * places the caret, or live_way() types or pastes and await_receipt() watches for the result.
 * worker_.begin_changing() marks the border: before it a refusal means nothing was sent, and after
 * it a result that cannot be read back is reported as not confirmed.
 */
#include "delivery/accessibility_server.hpp"

#include <algorithm>

#include "core/base/text_ops.hpp"
#include "core/base/utf16_text.hpp"
#include "delivery/paste_delivery.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;

// ---- delivery ----
Result<json::Value> UiaServer::deliver(const UiaRequest& r) {
  // A missing or wrong token is refused without touching the stored capture, which stays usable
  // for the right one.
  const auto& p = r.payload;
  if (!capture_ || !p.is_object() || !p.contains("target") || !p["target"].is_object() ||
      !p["target"].contains("input_token") || !p["target"]["input_token"].is_string() ||
      p["target"]["input_token"].get<std::string>() != capture_->token)
    return unverifiable();
  // Taken out before any work starts, so one token serves one delivery. Even a failed attempt
  // needs a new capture.
  UiaCapture c = std::move(*capture_);
  capture_.reset();
  return deliver_via_uia(c, r);
}

Status UiaServer::wait_for_focus(const UiaCapture& c, const UiaRequest& r) {
  auto& w = env_.windows;
  const auto deadline = w.now() + 500ms;
  for (;;) {
    if (auto ok = valid(r); !ok) return ok;
    // A failed focus check counts as not yet, since activation takes time to reach the
    // application. The test comes before the deadline check, so it runs at least once.
    if (w.foreground_window() == c.window && focus_is_captured(c)) return {};
    if (w.now() >= deadline) return fail(std::string(kUnverifiable));
    w.sleep_for(10ms);
  }
}

Result<json::Value> UiaServer::deliver_via_uia(const UiaCapture& c, const UiaRequest& r) {
  auto& w = env_.windows;
  const auto& p = r.payload;
  const std::string text = p.contains("text") && p["text"].is_string() ? p["text"].get<std::string>() : std::string();
  const bool paste = p.contains("paste") && p["paste"].is_boolean() && p["paste"].get<bool>();
  auto units = to_utf16(text);
  if (!units) return unverifiable();
  // A NUL is refused here because read_value_text() rejects values containing one, so the result
  // could not be read back.
  if (r.insert && (units->empty() || units->size() > kMaxUnits || units->find(u'\0') != std::u16string::npos))
    return unverifiable();
  // Only the process is checked at this point; foreground and focus cannot be expected before the
  // window is activated.
  if (auto ok = verify_process(c, r); !ok) return fail(ok.error());
  if (auto pat = check_patterns(c.element, c.live); !pat) return fail(pat.error());
  auto current = read_value_text(c.element);
  if (!current) return fail(current.error());
  // Compared before the window is restored or activated, so a field whose text has changed is
  // refused without disturbing what the user has in front.
  if (*current != c.snapshot.value) return unverifiable();
  if (w.is_iconic(c.window)) w.restore_window(c.window);
  if (auto ok = valid(r); !ok) return fail(ok.error());
  if (w.foreground_window() != c.window && !w.request_activation(c.window)) return unverifiable();
  if (auto ok = wait_for_focus(c, r); !ok) return fail(ok.error());
  // The earlier comparison covered the text alone; this one takes a full snapshot, now that focus
  // is back.
  if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
  // Without insert the request ends here: the window is in front and the field verified, but no
  // text is sent.
  if (!r.insert) return ok_reply();

  const std::u16string inserted = normalize_breaks_to_lf(*units);
  // Line breaks are accepted only for a paste, on either path.
  if (inserted.find(u'\n') != std::u16string::npos && !paste) return unverifiable();
  const std::u16string& v = c.snapshot.value;
  // The insertion replaces the selection. With "hello world", start 6, end 11 and "you", the
  // result is "hello you" with the caret at 9.
  const std::u16string expected = v.substr(0, c.snapshot.start) + inserted + v.substr(c.snapshot.end);
  const std::size_t expected_caret = c.snapshot.start + inserted.size();
  if (expected.size() > kMaxUnits) return unverifiable();
  auto expected8 = to_utf8(expected);
  if (!expected8) return unverifiable();
  // Each LF counts twice because the field may return it as CR LF, and read_value_text() measures
  // bytes before normalising. A text of 8190 bytes with two LFs reaches 8192 and is refused before
  // it is sent rather than at the read-back.
  const auto lf_count = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), u'\n'));
  if (expected8->size() + lf_count >= 8192) return unverifiable();
  if (!c.live) return value_way(c, r, expected, expected_caret);
  return live_way(c, r, inserted, expected, expected_caret, paste);
}

Result<json::Value> UiaServer::value_way(const UiaCapture& c, const UiaRequest& r, const std::u16string& expected,
                                         std::size_t expected_caret) {
  auto& w = env_.windows;
  if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
  stage("set_value_once");
  // Comes directly before the one write. From here on failures are reported as not confirmed,
  // because the field may already have changed.
  if (!worker_.begin_changing(r)) return unverifiable();
  if (!check_status(c.element->set_text(expected), CallSite::set_value)) return not_confirmed();
  // The value arrives.
  stage("await_value");
  auto deadline = w.now() + 750ms;
  for (;;) {
    if (!verify_identity(c, r)) return not_confirmed();
    auto value = read_value_text(c.element);
    if (!value) return not_confirmed();
    if (*value == expected) break;
    // The old value means the write has not arrived yet, so the wait goes on for up to 750 ms. Any
    // third value ends it at once.
    if (*value != c.snapshot.value || w.now() >= deadline) return not_confirmed();
    w.sleep_for(15ms);
  }
  if (!verify_identity(c, r)) return not_confirmed();
  stage("select_caret_once");
  if (!check_patterns(c.element, c.live)) return not_confirmed();
  // set_caret() takes an offset into the raw text, while expected_caret counts LF text, so the raw
  // text is needed to translate between them.
  auto raw = read_range_text(c.element);
  if (!raw || !units_match_allowing_final_lf(normalize_breaks_to_lf(*raw), expected)) return not_confirmed();
  // The caret goes after the insertion, counting CR LF as one step.
  std::size_t at = 0;
  // For raw "a\r\nb" and an expected caret of 3, the offset moves to 1, then 3, then 4. Running
  // out of raw text first means the two do not correspond.
  for (std::size_t steps = 0; steps < expected_caret; ++steps) {
    if (at >= raw->size()) return not_confirmed();
    at += ((*raw)[at] == u'\r' && at + 1 < raw->size() && (*raw)[at + 1] == u'\n') ? 2 : 1;
  }
  if (!check_status(c.element->set_caret(at), CallSite::set_caret)) return not_confirmed();
  stage("await_caret_receipt");
  deadline = w.now() + 750ms;
  if (!verify_identity(c, r)) return not_confirmed();
  for (;;) {
    // A snapshot that fails or shows another caret is tried again until the deadline, but a wrong
    // text is final.
    auto s = snapshot(c.element, r, false);
    if (s) {
      if (s->value != expected) return not_confirmed();
      if (s->start == expected_caret && s->end == expected_caret) break;
    }
    if (w.now() >= deadline) return not_confirmed();
    w.sleep_for(15ms);
    if (!verify_identity(c, r)) return not_confirmed();
  }
  json::Value reply = ok_reply();
  reply["verified"] = true;
  reply["input_adapter"] = "uia_value";
  return reply;
}

Result<json::Value> UiaServer::live_way(const UiaCapture& c, const UiaRequest& r, const std::u16string& inserted,
                                        const std::u16string& expected, std::size_t expected_caret, bool paste) {
  auto& w = env_.windows;
  auto inserted8 = to_utf8(inserted);
  if (!inserted8) return unverifiable();
  if (!paste && has_control_chars(*inserted8)) return unverifiable();
  // Keys still held down could combine with the ones sent, so they get 750 ms to be released.
  const auto release_deadline = w.now() + 750ms;
  while (w.keys_held()) {
    if (auto ok = valid(r); !ok) return fail(ok.error());
    if (w.now() >= release_deadline) return unverifiable();
    w.sleep_for(10ms);
  }
  if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
  if (auto ok = valid(r); !ok) return fail(ok.error());
  // Looked at again because the verification above takes time, during which a key may go down or
  // the window may change.
  if (w.keys_held() || w.foreground_window() != c.window) return unverifiable();
  {
    json::Value v = stage_object("unicode_expected");
    v["captured_units"] = c.snapshot.value.size();
    v["start"] = c.snapshot.start;
    v["end"] = c.snapshot.end;
    v["inserted_units"] = inserted.size();
    v["expected_units"] = expected.size();
    v["expected_caret"] = expected_caret;
    env_.write_trace(std::move(v));
  }
  std::optional<ClipboardTransaction> tx;
  if (paste) {
    json::Value v = stage_object("paste_dispatch_once");
    v["events"] = 4;
    env_.write_trace(std::move(v));
    // The test for paste_ comes first, so a missing paste helper does not mark the request as
    // changing.
    if (!worker_.paste_ || !worker_.begin_changing(r)) return unverifiable();
    auto sent = worker_.paste_->paste_through_clipboard(*inserted8, c.window, [&] { return verify_unchanged(c, r); });
    if (!sent) return fail(sent.error());
    tx = std::move(*sent);
  } else {
    // Two events for each UTF-16 unit: "hi" gives 4, and so does a single character stored as a
    // surrogate pair.
    const std::size_t events = inserted.size() * 2;
    json::Value v = stage_object("unicode_dispatch_once");
    v["events"] = events;
    env_.write_trace(std::move(v));
    if (!worker_.begin_changing(r)) return unverifiable();
    // The condition checks request, foreground and focus but not the text, which the typing itself
    // is changing.
    auto typed = w.type_text(inserted, c.window, [&] {
      return valid(r).has_value() && w.foreground_window() == c.window && w.focus_in_window(c.window).has_value() &&
             focus_is_captured(c).has_value();
    });
    json::Value q = stage_object("unicode_queued");
    q["queued_events"] = typed.units_sent * 2;
    q["expected_events"] = events;
    env_.write_trace(std::move(q));
    // With nothing sent the field is as it was, a plain refusal. A partial run has altered it and
    // can only be called not confirmed.
    if (typed.refused_before_any) return unverifiable();
    if (!typed.completed) return not_confirmed();
  }
  auto receipt = await_receipt(c, r, inserted, expected, expected_caret, tx ? &*tx : nullptr);
  // The application may still fetch the pasted text late, so a failed receipt hands the
  // transaction to restore_after_paste() with the element's process id. After a verified receipt
  // the clipboard is restored directly.
  if (!receipt) {
    if (tx && worker_.clipboard_) worker_.clipboard_->restore_after_paste(std::move(*tx), c.element_process_id);
    return fail(receipt.error());
  }
  if (tx && worker_.clipboard_) {
    json::Value v = stage_object("paste_clipboard_restore");
    v["restored"] = worker_.clipboard_->restore(*tx);
    env_.write_trace(std::move(v));
  }
  json::Value done = stage_object("unicode_receipt_verified");
  done["normalized_empty_paragraph"] = *receipt;
  env_.write_trace(std::move(done));
  json::Value reply = ok_reply();
  reply["verified"] = true;
  reply["input_adapter"] = paste ? "uia_paste" : "uia_unicode";
  return reply;
}

// True: verified as a normalised empty paragraph.
Result<bool> UiaServer::await_receipt(const UiaCapture& c, const UiaRequest& r, const std::u16string& inserted,
                                      const std::u16string& expected, std::size_t expected_caret,
                                      const ClipboardTransaction* paste) {
  // Polls every 15 ms until text and caret both match, the identity is lost, the request stops
  // being valid or the deadline passes. The deadline can move later, but not past last_chance.
  auto& w = env_.windows;
  const auto start = w.now();
  // An application too busy to answer a call within its bound has not been
  // seen to change: the time it kept the check waiting does not count
  // against its receipt, up to a limit.
  const auto last_chance = start + kLatePasteWait;
  auto deadline = start + 1500ms;
  std::optional<json::Value> last_mismatch;
  bool fetched = false;
  for (;;) {
    const auto round = w.now();
    timed_out_ = false;
    const bool same = verify_identity(c, r).has_value();
    if (same) {
      if (auto s = snapshot(c.element, r, c.live)) {
        const bool caret = s->start == expected_caret && s->end == expected_caret;
        if (s->value == expected && caret) return false;
        // A field captured as a lone LF may drop that LF once real text arrives. Inserting "hi" at
        // 0 makes "hi\n" the expected text, but a plain "hi" with the caret at 2 is accepted too.
        if (c.snapshot.empty_paragraph && s->value == inserted && s->start == inserted.size() &&
            s->end == inserted.size())
          return true;
        json::Value m = stage_object("unicode_receipt_mismatch");
        m["received_units"] = s->value.size();
        m["start"] = s->start;
        m["end"] = s->end;
        m["text_matches"] = s->value == expected;
        m["caret_matches"] = caret;
        m["received_equals_insertion"] = s->value == inserted;
        // Written only when it differs from the last one, so the polling does not fill the trace
        // with repeats.
        if (!last_mismatch || *last_mismatch != m) {
          env_.write_trace(m);
          last_mismatch = std::move(m);
        }
      }
    }
    // A paste cannot show before the application has fetched its text,
    // which it may do seconds after the keys: until then the wait goes on
    // (up to the last chance), and from the fetch it gets the usual time.
    // Our own read of the clipboard, the proof of the write, is no fetch.
    if (paste && !fetched) {
      const auto fetch = env_.clipboard.last_text_fetch(paste->selection, paste->epoch);
      if (fetch && fetch->pid != w.own_process_id()) {
        fetched = true;
        // The inner max keeps time already granted by timeouts, and the outer min enforces the
        // limit.
        deadline = std::min(last_chance, std::max(deadline, w.now() + 1500ms));
      } else {
        // Keeps the deadline just ahead of the clock in each round, so the timeout below cannot
        // fire before the fetch unless last_chance is reached.
        deadline = std::min(last_chance, std::max(deadline, w.now() + 15ms));
      }
    }
    // A round with a timeout that took 400 ms moves the deadline 400 ms later.
    if (timed_out_) deadline = std::min(last_chance, deadline + (w.now() - round));
    // A failed identity check normally ends the wait, as the text may have gone elsewhere. It is
    // excused only when a call timed out and time remains.
    if (!same && !(timed_out_ && w.now() < deadline)) {
      stage("unicode_receipt_identity_rejected");
      return fail(std::string(kReceiptNotConfirmed));
    }
    if (!valid(r)) {
      stage("unicode_receipt_budget_rejected");
      return fail(std::string(kReceiptNotConfirmed));
    }
    if (w.now() >= deadline) {
      stage("unicode_receipt_timeout");
      return fail(std::string(kReceiptNotConfirmed));
    }
    w.sleep_for(15ms);
  }
}

}  // namespace kiv::delivery
