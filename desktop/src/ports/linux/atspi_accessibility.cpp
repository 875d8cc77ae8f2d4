#include "ports/linux/atspi_accessibility.hpp"

#include <atspi/atspi.h>

#include <cstring>
#include <string>

namespace kiv::ports {

namespace {

constexpr int kMaxWalk = 5000;

int code_of(GError* error) {
  int code = error && error->code ? error->code : 1;
  if (error) g_error_free(error);
  return code;
}

std::u16string utf8_to_utf16(const char* text) {
  std::u16string out;
  if (!text) return out;
  glong n = 0;
  gunichar2* units = g_utf8_to_utf16(text, -1, nullptr, &n, nullptr);
  if (!units) {
    // Invalid UTF-8: replace what cannot be read.
    gchar* valid = g_utf8_make_valid(text, -1);
    units = g_utf8_to_utf16(valid, -1, nullptr, &n, nullptr);
    g_free(valid);
    if (!units) return out;
  }
  out.assign(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(n));
  g_free(units);
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  gchar* s = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()), nullptr,
                             nullptr, nullptr);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Code point index of UTF-16 offset `units`.
std::size_t points_of(const std::u16string& text, std::size_t units) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < units && i < text.size()) {
    i += (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
    ++n;
  }
  return n + (units > text.size() ? units - text.size() : 0);
}

int control_type_of(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON: return kControlEdit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET: return kControlDocument;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return kControlWindow;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE: return kControlPane;
    default: return kControlCustom;
  }
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

class AtspiElement final : public Element {
 public:
  explicit AtspiElement(AtspiAccessible* a) : a_(a) {}  // takes the reference
  ~AtspiElement() override { g_object_unref(a_); }

  Access<ElementInfo> info() override {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a_, &error);
    if (error) return std::unexpected(code_of(error));
    AtspiStateSet* set = atspi_accessible_get_state_set(a_);
    if (!set) return std::unexpected(1);
    ElementInfo info;
    info.control_type = control_type_of(role);
    info.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    info.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    info.enabled =
        atspi_state_set_contains(set, ATSPI_STATE_ENABLED) && atspi_state_set_contains(set, ATSPI_STATE_SENSITIVE);
    info.focusable = atspi_state_set_contains(set, ATSPI_STATE_FOCUSABLE);
    info.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
    g_object_unref(set);
    // A terminal's text is its screen, not an input field: it takes keys and
    // pastes only, like a window without accessibility.
    if (role != ATSPI_ROLE_TERMINAL) {
      AtspiText* text = atspi_accessible_get_text_iface(a_);
      info.has_text = text != nullptr;
      if (text) g_object_unref(text);
      AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(a_);
      info.can_set_text = editable != nullptr;
      if (editable) g_object_unref(editable);
    }
    info.pid = static_cast<std::uint32_t>(atspi_accessible_get_process_id(a_, &error));
    if (error) return std::unexpected(code_of(error));
    return info;
  }

  Access<std::u16string> text(std::size_t limit) override {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return std::unexpected(1);
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(t, &error);
    if (error || count < 0) {
      g_object_unref(t);
      return std::unexpected(code_of(error));
    }
    // Every code point is at least one unit: a count past the limit is too long.
    if (static_cast<std::size_t>(count) > limit) {
      g_object_unref(t);
      return std::u16string(limit, u' ');
    }
    gchar* s = atspi_text_get_text(t, 0, count, &error);
    g_object_unref(t);
    if (error) return std::unexpected(code_of(error));
    auto out = utf8_to_utf16(s);
    g_free(s);
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  Access<std::u16string> name() override {
    GError* error = nullptr;
    gchar* s = atspi_accessible_get_name(a_, &error);
    if (error) return std::unexpected(code_of(error));
    auto out = utf8_to_utf16(s);
    g_free(s);
    return out;
  }

  Access<std::vector<TextRange>> selections() override {
    auto whole = text(262146);
    if (!whole) return std::unexpected(whole.error());
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return std::unexpected(1);
    GError* error = nullptr;
    const gint n = atspi_text_get_n_selections(t, &error);
    std::vector<TextRange> ranges;
    if (!error && n == 0) {
      const gint caret = atspi_text_get_caret_offset(t, &error);
      if (!error) {
        const auto at = units_at(*whole, caret);
        ranges.push_back({at, at});
      }
    }
    for (gint i = 0; !error && i < n && i < 16; ++i) {
      AtspiRange* r = atspi_text_get_selection(t, i, &error);
      if (r) {
        ranges.push_back({units_at(*whole, r->start_offset), units_at(*whole, r->end_offset)});
        g_free(r);
      }
    }
    g_object_unref(t);
    if (error) return std::unexpected(code_of(error));
    return ranges;
  }

  Access<std::optional<bool>> read_only_attribute() override {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return std::unexpected(1);
    GError* error = nullptr;
    gchar* value = atspi_text_get_text_attribute_value(t, 0, const_cast<gchar*>("editable"), &error);
    g_object_unref(t);
    if (error) {
      g_error_free(error);
      value = nullptr;
    }
    std::optional<bool> read_only;
    if (value && std::strcmp(value, "false") == 0) read_only = true;
    if (value && std::strcmp(value, "true") == 0) read_only = false;
    g_free(value);
    // Without the attribute the field's own state tells.
    if (!read_only) read_only = !has_state(a_, ATSPI_STATE_EDITABLE);
    return read_only;
  }

  Access<void> set_caret(std::size_t offset) override {
    auto whole = text(262146);
    if (!whole) return std::unexpected(whole.error());
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return std::unexpected(1);
    GError* error = nullptr;
    atspi_text_set_caret_offset(t, static_cast<gint>(points_of(*whole, offset)), &error);
    g_object_unref(t);
    if (error) return std::unexpected(code_of(error));
    return {};
  }

  Access<void> set_text(const std::u16string& value) override {
    AtspiEditableText* e = atspi_accessible_get_editable_text_iface(a_);
    if (!e) return std::unexpected(1);
    GError* error = nullptr;
    const std::string utf8 = utf16_to_utf8(value);
    const gboolean ok = atspi_editable_text_set_text_contents(e, utf8.c_str(), &error);
    g_object_unref(e);
    if (error || !ok) return std::unexpected(code_of(error));
    return {};
  }

  Access<std::shared_ptr<Element>> parent() override {
    GError* error = nullptr;
    AtspiAccessible* p = atspi_accessible_get_parent(a_, &error);
    if (error) return std::unexpected(code_of(error));
    if (!p) return std::shared_ptr<Element>();
    return std::shared_ptr<Element>(std::make_shared<AtspiElement>(p));
  }

  bool same_as(const Element& other) const override {
    auto* o = dynamic_cast<const AtspiElement*>(&other);
    if (!o) return false;
    const AtspiObject* x = &a_->parent;
    const AtspiObject* y = &o->a_->parent;
    if (!x->app || !y->app || !x->path || !y->path || !x->app->bus_name || !y->app->bus_name) return false;
    return std::strcmp(x->app->bus_name, y->app->bus_name) == 0 && std::strcmp(x->path, y->path) == 0;
  }

  AtspiAccessible* raw() const { return a_; }

 private:
  static std::size_t units_at(const std::u16string& text, gint cp) {
    if (cp <= 0) return 0;
    std::size_t i = 0;
    gint n = 0;
    while (n < cp && i < text.size()) {
      i += (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
      ++n;
    }
    return i + static_cast<std::size_t>(cp - n);
  }
  AtspiAccessible* a_;
};

// An X window without an accessible tree behind it.
class OpaqueElement final : public Element {
 public:
  OpaqueElement(WindowSystem& windows, WindowId window, WindowId top) : windows_(windows), window_(window), top_(top) {}
  Access<ElementInfo> info() override {
    ElementInfo info;
    info.control_type = kControlWindow;
    auto pid = windows_.window_process(window_);
    if (!pid) return std::unexpected(2);
    info.pid = *pid;
    info.enabled = true;
    info.focusable = true;
    auto focus = windows_.focus_in_window(top_);
    info.focused = focus && *focus == window_;
    return info;
  }
  Access<std::u16string> text(std::size_t) override { return std::unexpected(1); }
  Access<std::u16string> name() override { return std::u16string(); }
  Access<std::vector<TextRange>> selections() override { return std::unexpected(1); }
  Access<std::optional<bool>> read_only_attribute() override { return std::unexpected(1); }
  Access<void> set_caret(std::size_t) override { return std::unexpected(1); }
  Access<void> set_text(const std::u16string&) override { return std::unexpected(1); }
  Access<std::shared_ptr<Element>> parent() override {
    if (window_ == top_) return std::shared_ptr<Element>();
    return std::shared_ptr<Element>(std::make_shared<OpaqueElement>(windows_, top_, top_));
  }
  bool same_as(const Element& other) const override {
    auto* o = dynamic_cast<const OpaqueElement*>(&other);
    return o && o->window_ == window_;
  }

 private:
  WindowSystem& windows_;
  WindowId window_;
  WindowId top_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(WindowSystem& windows) : windows_(windows) {
    ready_ = atspi_init() <= 1;
    if (ready_) atspi_set_timeout(1000, 1000);
  }

  Access<ElementPtr> focused_element(WindowId window, std::uint32_t pid) override {
    AtspiAccessible* frame = active_frame(pid);
    if (!frame) {
      auto focus = windows_.focus_in_window(window);
      return ElementPtr(std::make_shared<OpaqueElement>(windows_, focus.value_or(window), window));
    }
    int budget = kMaxWalk;
    AtspiAccessible* focused = deepest_focused(frame, budget);
    if (!focused) return ElementPtr(std::make_shared<AtspiElement>(frame));
    g_object_unref(frame);
    return ElementPtr(std::make_shared<AtspiElement>(focused));
  }

  Access<ElementPtr> window_element(WindowId window, std::uint32_t pid) override {
    AtspiAccessible* frame = active_frame(pid);
    if (!frame) return ElementPtr(std::make_shared<OpaqueElement>(windows_, window, window));
    return ElementPtr(std::make_shared<AtspiElement>(frame));
  }

 private:
  // The ACTIVE top-level of the application with `pid` (a reference), or null.
  AtspiAccessible* active_frame(std::uint32_t pid) {
    if (!ready_ || !pid) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &error);
    AtspiAccessible* found = nullptr;
    for (gint i = 0; !error && i < apps && !found; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (!app) continue;
      GError* pid_error = nullptr;
      const guint app_pid = atspi_accessible_get_process_id(app, &pid_error);
      if (pid_error) g_error_free(pid_error);
      if (!pid_error && app_pid == pid) {
        GError* e2 = nullptr;
        const gint frames = atspi_accessible_get_child_count(app, &e2);
        AtspiAccessible* only = nullptr;
        for (gint k = 0; !e2 && k < frames && !found; ++k) {
          AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, k, &e2);
          if (!frame) continue;
          if (has_state(frame, ATSPI_STATE_ACTIVE)) {
            found = frame;
          } else if (frames == 1) {
            only = frame;  // a minimised window is not ACTIVE
          } else {
            g_object_unref(frame);
          }
        }
        if (!found)
          found = only;
        else if (only)
          g_object_unref(only);
        if (e2) g_error_free(e2);
      }
      g_object_unref(app);
    }
    if (error) g_error_free(error);
    g_object_unref(desktop);
    return found;
  }

  // Depth first through SHOWING children; a reference to the deepest FOCUSED.
  AtspiAccessible* deepest_focused(AtspiAccessible* node, int& budget) {
    if (--budget < 0) return nullptr;
    GError* error = nullptr;
    const gint n = atspi_accessible_get_child_count(node, &error);
    if (error) {
      g_error_free(error);
      return nullptr;
    }
    for (gint i = 0; i < n && i < 2000 && budget > 0; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
      if (error) {
        g_error_free(error);
        error = nullptr;
        continue;
      }
      if (!child) continue;
      AtspiStateSet* set = atspi_accessible_get_state_set(child);
      const bool showing = set && atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
      const bool focused = set && atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
      // A web view's embedding point reports no state at all; the page of
      // its web process lies beneath it.
      GArray* states = set ? atspi_state_set_get_states(set) : nullptr;
      const bool stateless = states && states->len == 0;
      if (states) g_array_free(states, TRUE);
      if (set) g_object_unref(set);
      if (showing || focused || stateless) {
        if (AtspiAccessible* deeper = deepest_focused(child, budget)) {
          g_object_unref(child);
          return deeper;
        }
        if (focused) return child;
      }
      g_object_unref(child);
    }
    return nullptr;
  }

  WindowSystem& windows_;
  bool ready_ = false;
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility(WindowSystem& windows) {
  return std::make_unique<AtspiAccessibility>(windows);
}

}  // namespace kiv::ports
