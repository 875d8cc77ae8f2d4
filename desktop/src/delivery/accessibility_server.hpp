#pragma once
// The accessibility worker's server: everything that runs on the worker
// thread, one instance per thread. Private to delivery/: the worker serves
// requests through it (accessibility_worker.cpp), and its field snapshot,
// field capture and field delivery live in a file each.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "delivery/accessibility_worker.hpp"
#include "delivery/delivery_texts.hpp"

namespace kiv::delivery {

struct ClipboardTransaction;

using ports::Access;
using ports::ElementInfo;
using ports::ElementPtr;

// Where a failed accessibility call was made. The number goes to the stage
// trace as "line" next to the call's code: traces already gathered compare
// by it, so each keeps its value.
enum class CallSite : int {
  window_element = 170,
  guard_read_only = 397,
  field_info = 455,
  field_without_value = 461,
  field_without_text = 463,
  value_text = 470,
  range_text = 480,
  field_name = 520,
  field_selections = 582,
  captured_info = 610,
  captured_window_info = 612,
  captured_focus_info = 630,
  captured_focus_element = 633,
  look_focused_element = 700,
  look_focused_info = 702,
  look_focused_info_again = 708,
  look_window_element = 720,
  capture_field_info = 730,
  native_focused_element = 800,
  native_focused_info = 805,
  guard_focused_element = 850,
  guard_focused_info = 855,
  set_value = 900,
  set_caret = 930,
};

// How long a paste may wait for the application to read it.
inline constexpr std::chrono::milliseconds kLatePasteWait{6000};
inline constexpr std::size_t kMaxUnits = 262144;
inline constexpr std::size_t kMaxRangeUnits = 262146;

// The element's text with its selection, as a plain value.
struct UiaSnapshot {
  std::u16string value;
  std::optional<std::u16string> owned_name;
  std::size_t start = 0;
  std::size_t end = 0;
  bool empty_paragraph = false;
  bool operator==(const UiaSnapshot&) const = default;
};

struct UiaCapture {
  std::string token;
  UiaSnapshot snapshot;
  ports::ElementPtr element;
  ports::ElementPtr top;  // the window's own element, as found at the capture
  std::uint64_t generation = 0;
  ports::WindowId window = 0;
  std::uint64_t window_start_time = 0;
  std::uint64_t element_start_time = 0;
  std::uint32_t window_process_id = 0;
  std::uint32_t element_process_id = 0;
  bool live = true;
};

struct UiaPasteFocus {
  std::string token;
  std::uint64_t generation = 0;
  ports::ElementPtr element;
};

class UiaServer {
 public:
  UiaServer(UiaWorker& worker, std::unique_ptr<ports::Accessibility> access)
      : worker_(worker), env_(worker.env_), access_(std::move(access)) {}

  Result<json::Value> serve(const UiaRequest& request);

  void drop_all();

 private:
  static Result<json::Value> unverifiable() { return fail(std::string(kUnverifiable)); }
  static Result<json::Value> not_confirmed() { return fail(std::string(kReceiptNotConfirmed)); }

  static json::Value stage_object(const char* name) {
    json::Value v = json::Value::object();
    v["uia_stage"] = name;
    return v;
  }

  static json::Value ok_reply() {
    json::Value v = json::Value::object();
    v["ok"] = true;
    return v;
  }

  static bool allowed_control(int type) {
    return type == ports::kControlEdit || type == ports::kControlCustom || type == ports::kControlDocument ||
           type == ports::kControlWindow || type == ports::kControlPane;
  }

  // ---- checks after every accessibility call ----
  template <class T>
  Result<T> check(Access<T> r, CallSite site) {
    if (r) return std::move(*r);
    trace_failure(r.error(), site);
    return fail(std::string(kUnverifiable));
  }
  Result<ElementPtr> check_element(Access<ElementPtr> r, CallSite site);
  Status check_status(Access<void> r, CallSite site);
  void trace_failure(int code, CallSite site);
  void stage(const char* name) { env_.stage(name); }
  Status valid(const UiaRequest& r) { return worker_.still_valid(r); }

  Result<std::uint32_t> window_pid(ports::WindowId window);

  // ---- element in window ----
  Status element_within_window(const ElementPtr& element, ports::WindowId window, std::uint32_t pid,
                               const UiaRequest& request);
  Status element_within(const ElementPtr& element, const ElementPtr& top, const UiaRequest& request);

  // ---- snapshot of the focused element ----
  struct Patterns {
    ElementInfo info;
  };

  Result<Patterns> check_patterns(const ElementPtr& element, bool live);

  Result<std::u16string> read_value_text(const ElementPtr& element);

  Result<std::u16string> read_range_text(const ElementPtr& element);

  // Whether a range read for the snapshot lies within the element.
  Result<bool> range_within_element(const UiaRequest& request);

  Result<UiaSnapshot> snapshot(const ElementPtr& element, const UiaRequest& request, bool live);

  // ---- capture ----
  Status verify_process(const UiaCapture& c, const UiaRequest& r);

  Status verify_identity(const UiaCapture& c, const UiaRequest& r);

  Status focus_is_captured(const UiaCapture& c);

  Status verify_unchanged(const UiaCapture& c, const UiaRequest& r);

  struct FocusedField {
    ElementPtr top;
    ElementPtr element;
    UiaSnapshot snapshot;
    bool live;
  };

  // One look at the window's focused element: the field, nothing usable yet,
  // or a failed call.
  Result<std::optional<FocusedField>> look_at_focus(const UiaRequest& r, bool mode_live);

  Result<json::Value> capture(const UiaRequest& r);

  Result<json::Value> native_focus_check(const UiaRequest& r);

  Result<json::Value> paste_focus_guard(const UiaRequest& r);

  // ---- delivery ----
  Result<json::Value> deliver(const UiaRequest& r);

  Status wait_for_focus(const UiaCapture& c, const UiaRequest& r);

  Result<json::Value> deliver_via_uia(const UiaCapture& c, const UiaRequest& r);

  Result<json::Value> value_way(const UiaCapture& c, const UiaRequest& r, const std::u16string& expected,
                                std::size_t expected_caret);

  Result<json::Value> live_way(const UiaCapture& c, const UiaRequest& r, const std::u16string& inserted,
                               const std::u16string& expected, std::size_t expected_caret, bool paste);

  // True: verified as a normalised empty paragraph.
  Result<bool> await_receipt(const UiaCapture& c, const UiaRequest& r, const std::u16string& inserted,
                             const std::u16string& expected, std::size_t expected_caret,
                             const ClipboardTransaction* paste);

  UiaWorker& worker_;
  DeliveryEnvironment& env_;
  bool timed_out_ = false;  // an accessibility call timed out since last cleared
  std::unique_ptr<ports::Accessibility> access_;
  std::unique_ptr<UiaCapture> capture_;
  std::unique_ptr<UiaPasteFocus> paste_focus_;
};

}  // namespace kiv::delivery
