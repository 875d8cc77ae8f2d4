/*
 * Finds the text field that has focus in a window, records it, and later proves that it is still
 * the same field in the same state. capture() stores a token, the element and its snapshot in
 * capture_, which the delivery step takes out again. The three verify functions build on each
 * other: process identity first, then foreground and focus, then a fresh snapshot compared with
 * the stored one. native_focus_check() keeps no state, while paste_focus_guard() keeps its own
 * token in paste_focus_, independent of capture_.
 */
#include "delivery/accessibility_server.hpp"

#include "core/base/utf16_text.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;

// ---- capture ----
Status UiaServer::verify_process(const UiaCapture& c, const UiaRequest& r) {
  auto& w = env_.windows;
  if (auto ok = valid(r); !ok) return ok;
  if (!w.is_window(c.window) || w.window_process(c.window) != c.window_process_id)
    return fail(std::string(kUnverifiable));
  // The system can reuse a process id after its process exits, so the id counts only together with
  // the start time seen at capture.
  auto start = w.process_start_time(c.window_process_id);
  if (!start || *start != c.window_start_time) return fail(std::string(kUnverifiable));
  auto info = check(c.element->info(), CallSite::captured_info);
  if (!info) return fail(info.error());
  // The element may live in another process than its window, so it has its own pair of id and
  // start time.
  if (info->pid != c.element_process_id) return fail(std::string(kUnverifiable));
  auto element_start = w.process_start_time(c.element_process_id);
  if (!element_start || *element_start != c.element_start_time) return fail(std::string(kUnverifiable));
  return element_within_window(c.element, c.window, c.window_process_id, r);
}

Status UiaServer::verify_identity(const UiaCapture& c, const UiaRequest& r) {
  if (auto ok = verify_process(c, r); !ok) return ok;
  if (env_.windows.foreground_window() != c.window) return fail(std::string(kUnverifiable));
  if (auto ok = focus_is_captured(c); !ok) return ok;
  // The request is checked again because the calls above may have waited on the application.
  return valid(r);
}

Status UiaServer::focus_is_captured(const UiaCapture& c) {
  auto info = check(c.element->info(), CallSite::captured_focus_info);
  if (!info) return fail(info.error());
  if (!info->focused) return fail(std::string(kUnverifiable));
  // The element's own focused flag is not enough: the window must also name this same element as
  // its focused one.
  auto focused =
      check_element(access_->focused_element(c.window, c.window_process_id), CallSite::captured_focus_element);
  if (!focused) return fail(focused.error());
  if (!(*focused)->same_as(*c.element)) return fail(std::string(kUnverifiable));
  return {};
}

Status UiaServer::verify_unchanged(const UiaCapture& c, const UiaRequest& r) {
  if (auto ok = verify_identity(c, r); !ok) return ok;
  // Uses the capture's live flag, because that flag decides which fields and shapes snapshot()
  // accepts.
  auto fresh = snapshot(c.element, r, c.live);
  if (!fresh) return fail(fresh.error());
  if (!(*fresh == c.snapshot)) return fail(std::string(kUnverifiable));
  return valid(r);
}

// One look at the window's focused element: the field, nothing usable yet,
// or a failed call.
Result<std::optional<UiaServer::FocusedField>> UiaServer::look_at_focus(const UiaRequest& r, bool mode_live) {
  auto focused = check_element(access_->focused_element(r.window, r.process_id), CallSite::look_focused_element);
  if (!focused) return fail(focused.error());
  auto info = check((*focused)->info(), CallSite::look_focused_info);
  if (!info) return fail(info.error());
  json::Value v = stage_object("focused_element");
  v["control_type"] = info->control_type;
  v["focused"] = info->focused;
  v["pid"] = info->pid;
  env_.write_trace(std::move(v));
  // The first info is only traced; the choice below rests on this later read.
  auto again = check((*focused)->info(), CallSite::look_focused_info_again);
  if (!again) return fail(again.error());
  if (again->focused) {
    if (auto ok = element_within_window(*focused, r.window, r.process_id, r); !ok) return fail(ok.error());
    // A field without a direct write (a web page's) takes the typing
    // path with read-back in every mode.
    const bool typed = mode_live || !again->can_set_text;
    // A refused snapshot is not returned as an error. It falls through to the empty result, so
    // capture() may look again.
    if (auto s = snapshot(*focused, r, typed)) return FocusedField{*focused, std::move(*s), typed};
  }
  // The window element itself is not used. Asking for it separates a window that answers but has
  // no usable field yet from one whose calls fail.
  auto top = check_element(access_->window_element(r.window, r.process_id), CallSite::look_window_element);
  if (!top) return fail(top.error());
  return std::nullopt;
}

Result<json::Value> UiaServer::capture(const UiaRequest& r) {
  auto& w = env_.windows;
  // Dropped before anything can fail, so a failed capture leaves no earlier token that delivery
  // would accept.
  capture_.reset();
  stage("capture_worker");
  // Read before the looks, so the final verification also notices a process replaced in the
  // meantime.
  auto window_start = w.process_start_time(r.process_id);
  if (!window_start) return fail(window_start.error());
  const bool mode_live = env_.live ? env_.live() : true;
  std::optional<FocusedField> field;
  // Up to three looks, each unsuccessful one followed by a 100 ms pause. Losing the foreground
  // ends the capture at once.
  for (int attempt = 0; attempt < 3 && !field; ++attempt) {
    if (auto ok = valid(r); !ok) return fail(ok.error());
    if (w.foreground_window() != r.window) {
      stage("capture_foreground_changed");
      return unverifiable();
    }
    // Cleared for each look, so an old timeout cannot make a different failure look worth
    // retrying.
    timed_out_ = false;
    auto look = look_at_focus(r, mode_live);
    if (look && *look) {
      field = std::move(**look);
      break;
    }
    // An application too busy to answer one call in time is asked again,
    // within the attempts and the request's deadline; any other failure
    // ends the capture.
    if (!look) {
      if (!timed_out_) return fail(look.error());
      stage("capture_call_timed_out");
    }
    w.sleep_for(100ms);
  }
  if (!field) return unverifiable();
  const bool live = field->live;
  auto info = check(field->element->info(), CallSite::capture_field_info);
  if (!info) return fail(info.error());
  UiaCapture c;
  c.token = new_token(env_.random);
  auto element_start = w.process_start_time(info->pid);
  if (!element_start) return fail(element_start.error());
  c.snapshot = std::move(field->snapshot);
  c.element = std::move(field->element);
  c.generation = r.generation;
  c.window = r.window;
  c.window_start_time = *window_start;
  c.element_start_time = *element_start;
  c.window_process_id = r.process_id;
  c.element_process_id = info->pid;
  c.live = live;
  // The capture is proved once more as a whole before it is published; capture_ stays empty if
  // this fails.
  if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
  json::Value report = json::Value::object();
  report["input_token"] = c.token;
  report["input_adapter"] = live ? "uia_unicode" : "uia_value";
  report["delivery_supported"] = true;
  // Offsets count UTF-16 units in the value with LF breaks. With "ab\ncd", start 1 and end 4, the
  // selection is "b\nc" and the length is 3.
  report["selection"] =
      to_utf8(std::u16string_view(c.snapshot.value).substr(c.snapshot.start, c.snapshot.end - c.snapshot.start))
          .value_or(std::string());
  report["length"] = c.snapshot.end - c.snapshot.start;
  capture_ = std::make_unique<UiaCapture>(std::move(c));
  return report;
}

Result<json::Value> UiaServer::native_focus_check(const UiaRequest& r) {
  if (env_.windows.foreground_window() != r.window) return unverifiable();
  auto element = check_element(access_->focused_element(r.window, r.process_id), CallSite::native_focused_element);
  if (!element) return fail(element.error());
  if (auto ok = element_within_window(*element, r.window, r.process_id, r); !ok) return fail(ok.error());
  auto info = check((*element)->info(), CallSite::native_focused_info);
  if (!info) return fail(info.error());
  // Stricter than capture(): the element must belong to the requesting process itself.
  if (info->pid != r.process_id || info->password || !info->enabled) return unverifiable();
  // Only allowed controls that are not edit fields and expose no text pass, so this check and
  // capture() never accept the same element.
  if (info->control_type == ports::kControlEdit || !allowed_control(info->control_type)) return unverifiable();
  if (info->has_text || info->can_set_text) return unverifiable();
  if (auto ok = valid(r); !ok) return fail(ok.error());
  return ok_reply();
}

// Works in two steps. A call without a token issues one for the focused element; a later call with
// that token confirms that the same element still has focus. The checks on the element run in
// both.
Result<json::Value> UiaServer::paste_focus_guard(const UiaRequest& r) {
  if (env_.windows.foreground_window() != r.window) return unverifiable();
  auto pid = window_pid(r.window);
  if (!pid) return fail(pid.error());
  auto element = check_element(access_->focused_element(r.window, *pid), CallSite::guard_focused_element);
  if (!element) return fail(element.error());
  if (auto ok = element_within_window(*element, r.window, *pid, r); !ok) return fail(ok.error());
  auto info = check((*element)->info(), CallSite::guard_focused_info);
  if (!info) return fail(info.error());
  json::Value v = stage_object("paste_focus_guard");
  v["control_type"] = info->control_type;
  v["focused"] = info->focused;
  env_.write_trace(std::move(v));
  if (info->password || !info->enabled || !info->focused || !allowed_control(info->control_type)) return unverifiable();
  // A field that can be set directly reports through its editable flag. One with readable text
  // only is asked for its read-only attribute, and an unknown answer is refused just like
  // read-only. An element with no text skips both tests.
  if (info->has_text && info->can_set_text) {
    json::Value p = stage_object("paste_focus_value");
    p["readonly"] = !info->editable;
    env_.write_trace(std::move(p));
    if (!info->editable) return unverifiable();
  } else if (info->has_text) {
    auto attribute = check((*element)->read_only_attribute(), CallSite::guard_read_only);
    if (!attribute) return fail(attribute.error());
    json::Value p = stage_object("paste_focus_text");
    p["readonly_known"] = attribute->has_value();
    p["readonly"] = attribute->has_value() ? json::Value(**attribute) : json::Value(nullptr);
    env_.write_trace(std::move(p));
    if (!attribute->has_value() || **attribute) return unverifiable();
  }
  if (r.token.empty()) {
    // Replaces any earlier record, so only the latest token can be confirmed.
    paste_focus_ = std::make_unique<UiaPasteFocus>(UiaPasteFocus{new_token(env_.random), r.generation, *element});
    if (auto ok = valid(r); !ok) return fail(ok.error());
    json::Value reply = json::Value::object();
    reply["token"] = paste_focus_->token;
    return reply;
  }
  // The record is not used up by a match, so the same token can be confirmed repeatedly within its
  // generation.
  if (!paste_focus_ || paste_focus_->generation != r.generation || paste_focus_->token != r.token ||
      !paste_focus_->element->same_as(**element))
    return unverifiable();
  if (auto ok = valid(r); !ok) return fail(ok.error());
  return ok_reply();
}

}  // namespace kiv::delivery
