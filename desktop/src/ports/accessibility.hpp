#pragma once
// The accessibility tree of other applications, as the delivery layer reads
// it: the focused element of a window, its properties, its text with the
// caret or selection, and the two writes (caret, whole text). Offsets are
// UTF-16 units. Every call fails with a nonzero code. Used from one thread
// only: the implementation is created on, and stays on, the worker thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/window_system.hpp"

namespace kiv::ports {

template <class T>
using Access = std::expected<T, int>;

// The code of a call the application did not answer within the call's bound.
inline constexpr int kAccessTimedOut = static_cast<int>(0x80131505u);

// Control kinds, numbered as the delivery layer's records keep them.
enum ControlType : int {
  kControlEdit = 50004,
  kControlCustom = 50025,
  kControlDocument = 50030,
  kControlWindow = 50032,
  kControlPane = 50033,
};

struct ElementInfo {
  int control_type = kControlCustom;
  bool focused = false;
  bool enabled = false;
  bool password = false;
  bool focusable = false;
  bool editable = false;      // the text may be changed by the user
  bool has_text = false;      // the text can be read
  bool can_set_text = false;  // the whole text can be replaced directly
  std::uint32_t pid = 0;
};

struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual Access<ElementInfo> info() = 0;
  // The whole text (up to `limit` units; more fails).
  virtual Access<std::u16string> text(std::size_t limit) = 0;
  virtual Access<std::u16string> name() = 0;
  // The selections; a caret is one empty range.
  virtual Access<std::vector<TextRange>> selections() = 0;
  // The "editable" text attribute over the whole text; nullopt when absent
  // or mixed.
  virtual Access<std::optional<bool>> read_only_attribute() = 0;
  virtual Access<void> set_caret(std::size_t offset) = 0;
  virtual Access<void> set_text(const std::u16string& text) = 0;
  // nullptr at the top.
  virtual Access<std::shared_ptr<Element>> parent() = 0;
  virtual bool same_as(const Element& other) const = 0;
};

using ElementPtr = std::shared_ptr<Element>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element with the keyboard focus inside `window` (of process `pid`).
  virtual Access<ElementPtr> focused_element(WindowId window, std::uint32_t pid) = 0;
  // The element with the keyboard focus beneath `top`, a window's own
  // element found before.
  virtual Access<ElementPtr> focused_element_in(const ElementPtr& top) = 0;
  // The element standing for the top-level window itself.
  virtual Access<ElementPtr> window_element(WindowId window, std::uint32_t pid) = 0;
};

}  // namespace kiv::ports
