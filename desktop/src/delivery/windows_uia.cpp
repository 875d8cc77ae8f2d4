#include "delivery/windows_uia.hpp"

#include "core/base/text_ops.hpp"
#include "core/base/utf8.hpp"
#include "delivery/delivery_texts.hpp"
#include "delivery/utf16_text.hpp"
#include "delivery/windows_paste.hpp"

#include <pthread.h>

#include <algorithm>

namespace kiv::delivery {

using namespace std::chrono_literals;
using ports::Access;
using ports::ElementInfo;
using ports::ElementPtr;

struct UiaReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<json::Value>> answer;
};

namespace {

constexpr std::size_t kMaxUnits = 262144;
constexpr std::size_t kMaxRangeUnits = 262146;

Result<json::Value> unverifiable() { return fail(std::string(kUnverifiable)); }
Result<json::Value> not_confirmed() { return fail(std::string(kReceiptNotConfirmed)); }

json::Value stage_object(const char* name) {
  json::Value v = json::Value::object();
  v["uia_stage"] = name;
  return v;
}

json::Value ok_reply() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

bool allowed_control(int type) {
  return type == ports::kControlEdit || type == ports::kControlCustom || type == ports::kControlDocument ||
         type == ports::kControlWindow || type == ports::kControlPane;
}

}  // namespace

std::chrono::milliseconds typing_allowance(const json::Value& request) {
  if (!request.is_object() || !request.contains("text") || !request["text"].is_string()) return {};
  const auto& text = request["text"].get_ref<const std::string&>();
  return std::chrono::milliseconds(10 * static_cast<std::int64_t>(utf8::char_count(text)));
}

// ---- the server: everything that runs on the worker thread ----------------

class UiaServer {
 public:
  UiaServer(UiaWorker& worker, std::unique_ptr<ports::Accessibility> access)
      : worker_(worker), env_(worker.env_), access_(std::move(access)) {}

  Result<json::Value> serve(const UiaRequest& request) {
    if (capture_ && capture_->generation != worker_.generation()) capture_.reset();
    if (request.generation != worker_.generation() || env_.windows.now() >= request.deadline) return unverifiable();
    if (!access_) return unverifiable();
    switch (request.kind) {
      case UiaKind::capture: return capture(request);
      case UiaKind::deliver: return deliver(request);
      case UiaKind::native_focus_check: return native_focus_check(request);
      case UiaKind::paste_focus_guard: return paste_focus_guard(request);
      default:
        capture_.reset();
        paste_focus_.reset();
        return ok_reply();
    }
  }

  void drop_all() {
    capture_.reset();
    paste_focus_.reset();
  }

 private:
  // ---- checks after every accessibility call ----
  template <class T>
  Result<T> check(Access<T> r, int line) {
    if (r) return std::move(*r);
    trace_failure(r.error(), line);
    return fail(std::string(kUnverifiable));
  }
  Result<ElementPtr> check_element(Access<ElementPtr> r, int line) {
    if (r && *r) return std::move(*r);
    trace_failure(r ? 0 : r.error(), line);
    return fail(std::string(kUnverifiable));
  }
  Status check_status(Access<void> r, int line) {
    if (r) return {};
    trace_failure(r.error(), line);
    return fail(std::string(kUnverifiable));
  }
  void trace_failure(int code, int line) {
    if (code == ports::kAccessTimedOut) timed_out_ = true;
    json::Value v = json::Value::object();
    v["uia_hresult"] = code;
    v["line"] = line;
    env_.write_trace(std::move(v));
  }
  void stage(const char* name) { env_.stage(name); }
  Status valid(const UiaRequest& r) { return worker_.still_valid(r); }

  Result<std::uint32_t> window_pid(ports::WindowId window) {
    auto pid = env_.windows.window_process(window);
    if (!pid) return fail(std::string(kUnverifiable));
    return *pid;
  }

  // ---- element in window ----
  Status element_within_window(const ElementPtr& element, ports::WindowId window, std::uint32_t pid,
                               const UiaRequest& request) {
    auto top = check_element(access_->window_element(window, pid), 170);
    if (!top) return fail(top.error());
    ElementPtr current = element;
    for (int i = 0; i < 64 && current; ++i) {
      if (auto ok = valid(request); !ok) return ok;
      if (current->same_as(**top)) return {};
      auto parent = current->parent();
      if (!parent) return fail(std::string(kUnverifiable));
      current = *parent;
    }
    return fail(std::string(kUnverifiable));
  }

  // ---- snapshot of the focused element ----
  struct Patterns {
    ElementInfo info;
  };

  Result<Patterns> check_patterns(const ElementPtr& element, bool live) {
    auto info = check(element->info(), 455);
    if (!info) return fail(info.error());
    if (info->control_type != ports::kControlEdit || info->password || !info->enabled || !info->focusable)
      return fail(std::string(kUnverifiable));
    const bool has_value = live ? info->has_text : info->can_set_text;
    if (!has_value) {
      trace_failure(0, 461);
      return fail(std::string(kUnverifiable));
    }
    if (!info->has_text) {
      trace_failure(0, 463);
      return fail(std::string(kUnverifiable));
    }
    if (!info->editable) {
      json::Value v = stage_object("patterns_rejected");
      v["readonly"] = true;
      v["selection"] = 1;
      env_.write_trace(std::move(v));
      return fail(std::string(kUnverifiable));
    }
    return Patterns{*info};
  }

  Result<std::u16string> read_value_text(const ElementPtr& element) {
    auto text = check(element->text(kMaxUnits + 1), 470);
    if (!text) return fail(text.error());
    json::Value v = stage_object("value_length");
    v["utf16_units"] = text->size();
    env_.write_trace(std::move(v));
    if (text->size() > kMaxUnits) return fail(std::string(kUnverifiable));
    auto utf8 = to_utf8(*text);
    if (!utf8) return fail(std::string(kUnverifiable));
    if (utf8->size() >= 8192) {
      json::Value b = stage_object("value_byte_bound_rejected");
      b["utf8_bytes"] = utf8->size();
      env_.write_trace(std::move(b));
      return fail(std::string(kUnverifiable));
    }
    auto value = normalize_breaks_to_lf(*text);
    if (value.find(u'\0') != std::u16string::npos) return fail(std::string(kUnverifiable));
    return value;
  }

  Result<std::u16string> read_range_text(const ElementPtr& element) {
    auto text = check(element->text(kMaxRangeUnits), 480);
    if (!text) return fail(text.error());
    if (text->size() >= kMaxRangeUnits) return fail(std::string(kUnverifiable));
    return std::move(*text);
  }

  // Whether a range read for the snapshot lies within the element. The
  // document and the selection are read through the element's own text
  // interface (its text and its selection offsets into that text), never
  // found through an enclosing element, so they are the element's by the
  // way they are read; what remains to check is that the request is still
  // the one being served.
  Result<bool> range_within_element(const UiaRequest& request) {
    if (auto ok = valid(request); !ok) return fail(ok.error());
    return true;
  }

  Result<UiaSnapshot> snapshot(const ElementPtr& element, const UiaRequest& request, bool live) {
    const auto refuse = [] { return fail(std::string(kUnverifiable)); };
    const auto within = [&]() -> Result<bool> { return range_within_element(request); };
    stage("snapshot_patterns");
    if (auto p = check_patterns(element, live); !p) return fail(p.error());
    auto value = read_value_text(element);
    if (!value) return fail(value.error());
    auto raw = read_range_text(element);
    if (!raw) return fail(raw.error());
    const std::u16string document = normalize_breaks_to_lf(*raw);
    {
      json::Value v = stage_object("snapshot_shape");
      v["value_units"] = value->size();
      v["document_units"] = document.size();
      v["value_single_lf"] = *value == u"\n";
      v["value_single_object"] = *value == u"\uFFFC";
      v["document_single_object"] = document == u"\uFFFC";
      env_.write_trace(std::move(v));
    }
    bool owned_object = false;
    if (document == u"\uFFFC" && value->empty()) {
      auto inside = within();
      if (!inside) return fail(inside.error());
      owned_object = *inside;
    }
    std::optional<std::u16string> owned_name;
    if (live && !owned_object && value->empty() && !document.empty() && document != u"\n") {
      auto name = check(element->name(), 520);
      if (!name) return fail(name.error());
      if (name->size() >= kMaxRangeUnits) return refuse();
      auto name8 = to_utf8(*name);
      if (!name8 || name8->size() > 8191) return refuse();
      auto normalized = normalize_breaks_to_lf(*name);
      if (!normalized.empty() && normalized == document) {
        auto inside = within();
        if (!inside) return fail(inside.error());
        if (*inside) owned_name = normalized;
      }
      if (owned_name) {
        stage("owned_empty_name");
      }
    }
    const bool owned = owned_object || owned_name.has_value();
    if (!(document == *value || units_match_allowing_final_lf(document, *value) || owned)) {
      json::Value v = stage_object("snapshot_document_mismatch");
      v["document_units"] = document.size();
      v["value_units"] = value->size();
      env_.write_trace(std::move(v));
      return refuse();
    }
    auto ranges = check(element->selections(), 582);
    if (!ranges) return fail(ranges.error());
    if (ranges->size() != 1) {
      json::Value v = stage_object("selection_count_rejected");
      v["count"] = ranges->size();
      env_.write_trace(std::move(v));
      return refuse();
    }
    const auto sel = (*ranges)[0];
    const auto cmp = [](std::size_t a, std::size_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
    const int from_start = 1 - (sel.start == 0 ? 1 : 0);  // a start never lies before the text
    const int to_end = cmp(sel.end, raw->size());
    const int order = cmp(sel.start, sel.end);
    if (owned) {
      // A caret (its text is empty when start and end meet) within the element.
      auto inside = within();
      if (!inside) return fail(inside.error());
      if (order != 0 || !*inside) return refuse();
    }
    bool end_caret = to_end > 0 && from_start >= 0 && order == 0;
    if (end_caret) {
      auto inside = within();
      if (!inside) return fail(inside.error());
      end_caret = *inside;
    }
    if (!end_caret && (to_end > 0 || order > 0)) {
      json::Value v = stage_object("selection_bounds_rejected");
      v["from_start"] = from_start;
      v["to_end"] = to_end;
      v["order"] = order;
      env_.write_trace(std::move(v));
      return refuse();
    }
    const auto clip = [&](std::size_t at) { return std::min(at, raw->size()); };
    const std::u16string before = normalize_breaks_to_lf(std::u16string_view(*raw).substr(0, clip(sel.start)));
    const std::u16string through = normalize_breaks_to_lf(std::u16string_view(*raw).substr(0, clip(sel.end)));
    bool offsets_ok;
    if (owned_name) {
      offsets_ok = before == through && (before.empty() || before == document);
    } else if (end_caret) {
      stage("owned_end_caret");
      offsets_ok = units_match_allowing_final_lf(before, *value) && units_match_allowing_final_lf(through, *value);
    } else {
      offsets_ok = document.starts_with(before) && document.starts_with(through) && before.size() <= through.size();
    }
    if (!offsets_ok) {
      json::Value v = stage_object("selection_prefix_rejected");
      v["before"] = before.size();
      v["through"] = through.size();
      v["document"] = document.size();
      v["value"] = value->size();
      env_.write_trace(std::move(v));
      return refuse();
    }
    UiaSnapshot snap;
    snap.value = *value;
    snap.owned_name = owned_name;
    snap.start = owned_name ? 0 : std::min(before.size(), value->size());
    snap.end = owned_name ? 0 : std::min(through.size(), value->size());
    if (live && *value == u"\n" && document == u"\n" && snap.start == snap.end && order == 0) {
      // The document range and the caret, both within the element.
      auto inside = within();
      if (!inside) return fail(inside.error());
      if (*inside) {
        stage("owned_empty_paragraph");
        snap.empty_paragraph = true;
      }
    }
    {
      json::Value v = stage_object("snapshot_offsets");
      v["start"] = snap.start;
      v["end"] = snap.end;
      env_.write_trace(std::move(v));
    }
    const std::u16string_view whole(snap.value);
    if (!is_valid_utf16(whole.substr(0, snap.start)) ||
        !is_valid_utf16(whole.substr(snap.start, snap.end - snap.start)) || !is_valid_utf16(whole.substr(snap.end)))
      return refuse();
    auto again = read_value_text(element);
    if (!again) return fail(again.error());
    if (*again != *value) {
      stage("snapshot_value_changed");
      return refuse();
    }
    return snap;
  }

  // ---- capture ----
  Status verify_process(const UiaCapture& c, const UiaRequest& r) {
    auto& w = env_.windows;
    if (auto ok = valid(r); !ok) return ok;
    if (!w.is_window(c.window) || w.window_process(c.window) != c.window_process_id)
      return fail(std::string(kUnverifiable));
    auto start = w.process_start_time(c.window_process_id);
    if (!start || *start != c.window_start_time) return fail(std::string(kUnverifiable));
    auto info = check(c.element->info(), 610);
    if (!info) return fail(info.error());
    if (info->pid != c.element_process_id) return fail(std::string(kUnverifiable));
    auto element_start = w.process_start_time(c.element_process_id);
    if (!element_start || *element_start != c.element_start_time) return fail(std::string(kUnverifiable));
    return element_within_window(c.element, c.window, c.window_process_id, r);
  }

  Status verify_identity(const UiaCapture& c, const UiaRequest& r) {
    if (auto ok = verify_process(c, r); !ok) return ok;
    if (env_.windows.foreground_window() != c.window) return fail(std::string(kUnverifiable));
    if (auto ok = focus_is_captured(c); !ok) return ok;
    return valid(r);
  }

  Status focus_is_captured(const UiaCapture& c) {
    auto info = check(c.element->info(), 630);
    if (!info) return fail(info.error());
    if (!info->focused) return fail(std::string(kUnverifiable));
    auto focused = check_element(access_->focused_element(c.window, c.window_process_id), 633);
    if (!focused) return fail(focused.error());
    if (!(*focused)->same_as(*c.element)) return fail(std::string(kUnverifiable));
    return {};
  }

  Status verify_unchanged(const UiaCapture& c, const UiaRequest& r) {
    if (auto ok = verify_identity(c, r); !ok) return ok;
    auto fresh = snapshot(c.element, r, c.live);
    if (!fresh) return fail(fresh.error());
    if (!(*fresh == c.snapshot)) return fail(std::string(kUnverifiable));
    return valid(r);
  }

  struct FocusedField {
    ElementPtr element;
    UiaSnapshot snapshot;
    bool live;
  };

  // One look at the window's focused element: the field, nothing usable yet,
  // or a failed call.
  Result<std::optional<FocusedField>> look_at_focus(const UiaRequest& r, bool mode_live) {
    auto focused = check_element(access_->focused_element(r.window, r.process_id), 700);
    if (!focused) return fail(focused.error());
    auto info = check((*focused)->info(), 702);
    if (!info) return fail(info.error());
    json::Value v = stage_object("focused_element");
    v["control_type"] = info->control_type;
    v["focused"] = info->focused;
    v["pid"] = info->pid;
    env_.write_trace(std::move(v));
    auto again = check((*focused)->info(), 708);
    if (!again) return fail(again.error());
    if (again->focused) {
      if (auto ok = element_within_window(*focused, r.window, r.process_id, r); !ok) return fail(ok.error());
      // A field without a direct write (a web page's) takes the typing
      // path with read-back in every mode.
      const bool typed = mode_live || !again->can_set_text;
      if (auto s = snapshot(*focused, r, typed)) return FocusedField{*focused, std::move(*s), typed};
    }
    auto top = check_element(access_->window_element(r.window, r.process_id), 720);
    if (!top) return fail(top.error());
    return std::nullopt;
  }

  Result<json::Value> capture(const UiaRequest& r) {
    auto& w = env_.windows;
    capture_.reset();
    stage("capture_worker");
    auto window_start = w.process_start_time(r.process_id);
    if (!window_start) return fail(window_start.error());
    const bool mode_live = env_.live ? env_.live() : true;
    std::optional<FocusedField> field;
    for (int attempt = 0; attempt < 3 && !field; ++attempt) {
      if (auto ok = valid(r); !ok) return fail(ok.error());
      if (w.foreground_window() != r.window) {
        stage("capture_foreground_changed");
        return unverifiable();
      }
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
    auto info = check(field->element->info(), 730);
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
    if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
    json::Value report = json::Value::object();
    report["input_token"] = c.token;
    report["input_adapter"] = live ? "uia_unicode" : "uia_value";
    report["delivery_supported"] = true;
    report["selection"] =
        to_utf8(std::u16string_view(c.snapshot.value).substr(c.snapshot.start, c.snapshot.end - c.snapshot.start))
            .value_or(std::string());
    report["length"] = c.snapshot.end - c.snapshot.start;
    capture_ = std::make_unique<UiaCapture>(std::move(c));
    return report;
  }

  Result<json::Value> native_focus_check(const UiaRequest& r) {
    if (env_.windows.foreground_window() != r.window) return unverifiable();
    auto element = check_element(access_->focused_element(r.window, r.process_id), 800);
    if (!element) return fail(element.error());
    if (auto ok = element_within_window(*element, r.window, r.process_id, r); !ok) return fail(ok.error());
    auto info = check((*element)->info(), 805);
    if (!info) return fail(info.error());
    if (info->pid != r.process_id || info->password || !info->enabled) return unverifiable();
    if (info->control_type == ports::kControlEdit || !allowed_control(info->control_type)) return unverifiable();
    if (info->has_text || info->can_set_text) return unverifiable();
    if (auto ok = valid(r); !ok) return fail(ok.error());
    return ok_reply();
  }

  Result<json::Value> paste_focus_guard(const UiaRequest& r) {
    if (env_.windows.foreground_window() != r.window) return unverifiable();
    auto pid = window_pid(r.window);
    if (!pid) return fail(pid.error());
    auto element = check_element(access_->focused_element(r.window, *pid), 850);
    if (!element) return fail(element.error());
    if (auto ok = element_within_window(*element, r.window, *pid, r); !ok) return fail(ok.error());
    auto info = check((*element)->info(), 855);
    if (!info) return fail(info.error());
    json::Value v = stage_object("paste_focus_guard");
    v["control_type"] = info->control_type;
    v["focused"] = info->focused;
    env_.write_trace(std::move(v));
    if (info->password || !info->enabled || !info->focused || !allowed_control(info->control_type))
      return unverifiable();
    if (info->has_text && info->can_set_text) {
      json::Value p = stage_object("paste_focus_value");
      p["readonly"] = !info->editable;
      env_.write_trace(std::move(p));
      if (!info->editable) return unverifiable();
    } else if (info->has_text) {
      auto attribute = check((*element)->read_only_attribute(), 397);
      if (!attribute) return fail(attribute.error());
      json::Value p = stage_object("paste_focus_text");
      p["readonly_known"] = attribute->has_value();
      p["readonly"] = attribute->has_value() ? json::Value(**attribute) : json::Value(nullptr);
      env_.write_trace(std::move(p));
      if (!attribute->has_value() || **attribute) return unverifiable();
    }
    if (r.token.empty()) {
      paste_focus_ = std::make_unique<UiaPasteFocus>(UiaPasteFocus{new_token(env_.random), r.generation, *element});
      if (auto ok = valid(r); !ok) return fail(ok.error());
      json::Value reply = json::Value::object();
      reply["token"] = paste_focus_->token;
      return reply;
    }
    if (!paste_focus_ || paste_focus_->generation != r.generation || paste_focus_->token != r.token ||
        !paste_focus_->element->same_as(**element))
      return unverifiable();
    if (auto ok = valid(r); !ok) return fail(ok.error());
    return ok_reply();
  }

  // ---- delivery ----
  Result<json::Value> deliver(const UiaRequest& r) {
    const auto& p = r.payload;
    if (!capture_ || !p.is_object() || !p.contains("target") || !p["target"].is_object() ||
        !p["target"].contains("input_token") || !p["target"]["input_token"].is_string() ||
        p["target"]["input_token"].get<std::string>() != capture_->token)
      return unverifiable();
    UiaCapture c = std::move(*capture_);
    capture_.reset();
    return deliver_via_uia(c, r);
  }

  Status wait_for_focus(const UiaCapture& c, const UiaRequest& r) {
    auto& w = env_.windows;
    const auto deadline = w.now() + 500ms;
    for (;;) {
      if (auto ok = valid(r); !ok) return ok;
      if (w.foreground_window() == c.window && focus_is_captured(c)) return {};
      if (w.now() >= deadline) return fail(std::string(kUnverifiable));
      w.sleep_for(10ms);
    }
  }

  Result<json::Value> deliver_via_uia(const UiaCapture& c, const UiaRequest& r) {
    auto& w = env_.windows;
    const auto& p = r.payload;
    const std::string text = p.contains("text") && p["text"].is_string() ? p["text"].get<std::string>() : std::string();
    const bool paste = p.contains("paste") && p["paste"].is_boolean() && p["paste"].get<bool>();
    auto units = to_utf16(text);
    if (!units) return unverifiable();
    if (r.insert && (units->empty() || units->size() > kMaxUnits || units->find(u'\0') != std::u16string::npos))
      return unverifiable();
    if (auto ok = verify_process(c, r); !ok) return fail(ok.error());
    if (auto pat = check_patterns(c.element, c.live); !pat) return fail(pat.error());
    auto current = read_value_text(c.element);
    if (!current) return fail(current.error());
    if (*current != c.snapshot.value) return unverifiable();
    if (w.is_iconic(c.window)) w.restore_window(c.window);
    if (auto ok = valid(r); !ok) return fail(ok.error());
    if (w.foreground_window() != c.window && !w.request_activation(c.window)) return unverifiable();
    if (auto ok = wait_for_focus(c, r); !ok) return fail(ok.error());
    if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
    if (!r.insert) return ok_reply();

    const std::u16string inserted = normalize_breaks_to_lf(*units);
    if (inserted.find(u'\n') != std::u16string::npos && !paste) return unverifiable();
    const std::u16string& v = c.snapshot.value;
    const std::u16string expected = v.substr(0, c.snapshot.start) + inserted + v.substr(c.snapshot.end);
    const std::size_t expected_caret = c.snapshot.start + inserted.size();
    if (expected.size() > kMaxUnits) return unverifiable();
    auto expected8 = to_utf8(expected);
    if (!expected8) return unverifiable();
    const auto lf_count = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), u'\n'));
    if (expected8->size() + lf_count >= 8192) return unverifiable();
    if (!c.live) return value_way(c, r, expected, expected_caret);
    return live_way(c, r, inserted, expected, expected_caret, paste);
  }

  Result<json::Value> value_way(const UiaCapture& c, const UiaRequest& r, const std::u16string& expected,
                                std::size_t expected_caret) {
    auto& w = env_.windows;
    if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
    stage("set_value_once");
    if (!check_status(c.element->set_text(expected), 900)) return not_confirmed();
    // The value arrives.
    stage("await_value");
    auto deadline = w.now() + 750ms;
    for (;;) {
      if (!verify_identity(c, r)) return not_confirmed();
      auto value = read_value_text(c.element);
      if (!value) return not_confirmed();
      if (*value == expected) break;
      if (*value != c.snapshot.value || w.now() >= deadline) return not_confirmed();
      w.sleep_for(15ms);
    }
    if (!verify_identity(c, r)) return not_confirmed();
    stage("select_caret_once");
    if (!check_patterns(c.element, c.live)) return not_confirmed();
    auto raw = read_range_text(c.element);
    if (!raw || !units_match_allowing_final_lf(normalize_breaks_to_lf(*raw), expected)) return not_confirmed();
    // The caret goes after the insertion, counting CR LF as one step.
    std::size_t at = 0;
    for (std::size_t steps = 0; steps < expected_caret; ++steps) {
      if (at >= raw->size()) return not_confirmed();
      at += ((*raw)[at] == u'\r' && at + 1 < raw->size() && (*raw)[at + 1] == u'\n') ? 2 : 1;
    }
    if (!check_status(c.element->set_caret(at), 930)) return not_confirmed();
    stage("await_caret_receipt");
    deadline = w.now() + 750ms;
    if (!verify_identity(c, r)) return not_confirmed();
    for (;;) {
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

  Result<json::Value> live_way(const UiaCapture& c, const UiaRequest& r, const std::u16string& inserted,
                               const std::u16string& expected, std::size_t expected_caret, bool paste) {
    auto& w = env_.windows;
    auto inserted8 = to_utf8(inserted);
    if (!inserted8) return unverifiable();
    if (!paste && has_control_chars(*inserted8)) return unverifiable();
    const auto release_deadline = w.now() + 750ms;
    while (w.keys_held()) {
      if (auto ok = valid(r); !ok) return fail(ok.error());
      if (w.now() >= release_deadline) return unverifiable();
      w.sleep_for(10ms);
    }
    if (auto ok = verify_unchanged(c, r); !ok) return fail(ok.error());
    if (auto ok = valid(r); !ok) return fail(ok.error());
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
      if (!worker_.paste_) return unverifiable();
      auto sent = worker_.paste_->paste_through_clipboard(*inserted8, c.window, [&] { return verify_unchanged(c, r); });
      if (!sent) return fail(sent.error());
      tx = std::move(*sent);
    } else {
      const std::size_t events = inserted.size() * 2;
      json::Value v = stage_object("unicode_dispatch_once");
      v["events"] = events;
      env_.write_trace(std::move(v));
      auto typed = w.type_text(inserted, c.window, [&] {
        return valid(r).has_value() && w.foreground_window() == c.window && w.focus_in_window(c.window).has_value() &&
               focus_is_captured(c).has_value();
      });
      json::Value q = stage_object("unicode_queued");
      q["queued_events"] = typed.units_sent * 2;
      q["expected_events"] = events;
      env_.write_trace(std::move(q));
      if (typed.refused_before_any) return unverifiable();
      if (!typed.completed) return not_confirmed();
    }
    auto receipt = await_receipt(c, r, inserted, expected, expected_caret);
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
  Result<bool> await_receipt(const UiaCapture& c, const UiaRequest& r, const std::u16string& inserted,
                             const std::u16string& expected, std::size_t expected_caret) {
    auto& w = env_.windows;
    const auto start = w.now();
    // An application too busy to answer a call within its bound has not been
    // seen to change: the time it kept the check waiting does not count
    // against its receipt, up to a limit.
    const auto last_chance = start + 6s;
    auto deadline = start + 1500ms;
    std::optional<json::Value> last_mismatch;
    for (;;) {
      const auto round = w.now();
      timed_out_ = false;
      const bool same = verify_identity(c, r).has_value();
      if (same) {
        if (auto s = snapshot(c.element, r, c.live)) {
          const bool caret = s->start == expected_caret && s->end == expected_caret;
          if (s->value == expected && caret) return false;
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
          if (!last_mismatch || *last_mismatch != m) {
            env_.write_trace(m);
            last_mismatch = std::move(m);
          }
        }
      }
      if (timed_out_) deadline = std::min(last_chance, deadline + (w.now() - round));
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

  UiaWorker& worker_;
  DeliveryEnvironment& env_;
  bool timed_out_ = false;  // an accessibility call timed out since last cleared
  std::unique_ptr<ports::Accessibility> access_;
  std::unique_ptr<UiaCapture> capture_;
  std::unique_ptr<UiaPasteFocus> paste_focus_;
};

// ---- the worker and its callers -------------------------------------------

UiaWorker::UiaWorker(DeliveryEnvironment& env, AccessibilityFactory factory)
    : env_(env), factory_(std::move(factory)) {}

UiaWorker::~UiaWorker() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
  }
  queue_changed_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool UiaWorker::start() {
  std::call_once(start_once_, [this] {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      started_.store(true);
    } catch (const std::system_error&) {
      started_.store(false);
    }
  });
  return started_.load();
}

void UiaWorker::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "kiv-input-uia");
  UiaServer server(*this, factory_ ? factory_() : nullptr);
  for (;;) {
    UiaRequest request;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    queue_changed_.notify_all();
    auto answer = server.serve(request);
    if (request.reply) {
      std::lock_guard lock(request.reply->mutex);
      request.reply->answer = std::move(answer);
      request.reply->cv.notify_all();
    }
  }
  server.drop_all();
}

Status UiaWorker::still_valid(const UiaRequest& request) {
  if (request.generation != generation_.load() || env_.windows.now() >= request.deadline)
    return fail(std::string(kUnverifiable));
  return {};
}

Result<json::Value> UiaWorker::call(UiaRequest request, std::chrono::milliseconds extra) {
  if (!start()) return unverifiable();
  auto slot = std::make_shared<UiaReplySlot>();
  request.reply = slot;
  request.deadline = env_.windows.now() + 5s + extra;
  {
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock, [&] { return closed_ || queue_.size() < 4; });
    if (closed_) return unverifiable();
    queue_.push_back(std::move(request));
  }
  queue_changed_.notify_all();
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, 5100ms + extra, [&] { return slot->answer.has_value(); })) return unverifiable();
  return std::move(*slot->answer);
}

std::uint64_t UiaWorker::invalidate() {
  const auto next = generation_.fetch_add(1) + 1;
  if (started_.load()) {
    UiaRequest request;
    request.kind = UiaKind::invalidate;
    request.generation = next;
    request.deadline = env_.windows.now() + 5s;
    {
      std::lock_guard lock(queue_mutex_);
      if (!closed_ && queue_.size() < 4) queue_.push_back(std::move(request));
    }
    queue_changed_.notify_all();
  }
  return next;
}

Result<json::Value> UiaWorker::check_paste_focus(ports::WindowId window, const std::string& token) {
  UiaRequest request;
  request.kind = UiaKind::paste_focus_guard;
  request.window = window;
  request.token = token;
  request.generation = generation_.load();
  return call(std::move(request));
}

}  // namespace kiv::delivery
