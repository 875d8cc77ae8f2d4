/*
 * Finds the element that has the focus in another program's window and reads or changes its text.
 * A lookup starts from a window id and a process id: the registry's children are searched for an
 * application of that process, one of its top-levels is matched to the window, and the tree below
 * is walked for the focus. The element that comes back keeps only a bus name and an object path,
 * so its state and text are asked for anew with blocking calls. These elements share one
 * connection, which a lookup by window opens or reopens. Without a matching top-level, an element
 * resting on the window system alone takes its place.
 */
#include "ports/linux/atspi_accessibility.hpp"

// Only the protocol's numbers come from libatspi: the calls go over a D-Bus
// connection of our own (see AccessibilityBus below).
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/base/utf16_text.hpp"
#include "ports/linux/handles.hpp"

namespace kiv::ports {

namespace {

// Caps one focus search at this many objects entered, so a huge or cyclic tree cannot hold the
// calling thread without end.
constexpr int kMaxWalk = 5000;
constexpr int kMaxChildren = 2000;
// Applies to each call on its own, so an operation made of several calls can take several times as
// long.
constexpr int kCallTimeoutMs = 1000;
// The accessibility bus is started on demand by the session bus.
constexpr int kBusStartTimeoutMs = 5000;
constexpr auto kReopenAfter = std::chrono::seconds(2);

constexpr const char* kAccessibleIface = "org.a11y.atspi.Accessible";
constexpr const char* kTextIface = "org.a11y.atspi.Text";
constexpr const char* kEditableTextIface = "org.a11y.atspi.EditableText";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

// Reduces an error to the number callers see. GLib uses code 0 for some plain failures, and a
// missing error has no code at all, so both become 1 rather than zero. A time-out gets its own
// value whatever its GLib number is, so that a slow application can be told from a refusal.
int code_of(const GErrorPtr& error) {
  int code = error && error->code ? error->code : 1;
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) code = ports::kAccessTimedOut;
  return code;
}

using Variant = GVariantPtr;

std::u16string utf8_to_utf16(const char* text) {
  if (!text) return {};
  if (auto units = to_utf16(text)) return std::move(*units);
  // Invalid UTF-8: replace what cannot be read.
  GCharPtr valid(g_utf8_make_valid(text, -1));
  auto units = to_utf16(valid.get());
  return units ? std::move(*units) : std::u16string();
}

std::string utf16_to_utf8(const std::u16string& text) {
  GCharPtr s(g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()), nullptr,
                             nullptr, nullptr));
  return s ? s.get() : "";
}

// Code point index of UTF-16 offset `units`.
std::size_t points_of(const std::u16string& text, std::size_t units) {
  // A surrogate pair is two units but one point. In the text a, emoji, b, which has four units,
  // offset 3 passes the a and then the pair and gives 2. Offset 2, inside the pair, also gives 2,
  // since a pair is stepped over whole.
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < units && i < text.size()) {
    i += (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
    ++n;
  }
  // Past the end each further unit counts as one point: offset 6 in that text gives 3 + 2 = 5 and
  // is not pulled back to the end.
  return n + (units > text.size() ? units - text.size() : 0);
}

// UTF-16 offset of code point index `cp`.
std::size_t units_at(const std::u16string& text, gint cp) {
  // The reverse walk: in the same four-unit text, index 2 passes the a and the pair and gives 3.
  // Zero and negative indexes give 0.
  if (cp <= 0) return 0;
  std::size_t i = 0;
  gint n = 0;
  while (n < cp && i < text.size()) {
    i += (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size()) ? 2 : 1;
    ++n;
  }
  // Indexes past the end go on by one unit each, matching the other direction: index 5 gives 4 + 2
  // = 6.
  return i + static_cast<std::size_t>(cp - n);
}

// Folds AT-SPI roles into the few control types of the port. Password fields and spin buttons
// count as edits; info() marks a password with a flag of its own. Roles not listed, terminals
// among them, become custom.
int control_type_of(guint32 role) {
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

// An object on the bus: the application's connection and the object's path.
struct ObjectRef {
  std::string bus;
  std::string path;
  bool null() const { return bus.empty() || path.empty() || path == kNullPath; }
};

// Reads a (so) pair. The format borrows both strings from the variant, so they are copied here and
// the variant may be freed afterwards.
ObjectRef ref_of(GVariant* so) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  return {bus ? bus : "", path ? path : ""};
}

// The two words of an object's state set.
struct States {
  guint64 bits = 0;
  // Numbers from 64 up are answered with false, because shifting a 64-bit value that far is
  // undefined.
  bool has(AtspiStateType s) const { return s < 64 && (bits >> s) & 1U; }
  bool empty() const { return bits == 0; }
};

// A private connection to the accessibility bus, with blocking calls.
//
// Not libatspi's connection: the program's own GTK accessibility bridge
// shares that one and serves it from the GTK main loop, which then takes
// the replies this thread waits for (each such call waits out its whole
// time-out). A GDBus connection of our own answers every blocking call on
// the calling thread, whatever main loops run in the process.
class AccessibilityBus {
 public:
  // The bus's address: the environment's, else the session bus's launcher.
  static std::string address() {
    if (const char* env = g_getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    GCharPtr session(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!session) return {};
    // This connection is opened for one question and is not the process's shared session
    // connection, so closing it below disturbs no other user of the session bus.
    GObjectPtr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
        session.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!c) return {};
    std::string out;
    if (GVariantPtr reply{g_dbus_connection_call_sync(c.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kBusStartTimeoutMs, nullptr, nullptr)}) {
      const gchar* a = nullptr;
      g_variant_get(reply.get(), "(&s)", &a);
      out = a ? a : "";
    }
    g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
    return out;
  }

  AccessibilityBus() = default;
  ~AccessibilityBus() { drop(); }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Connects when not connected (at most every two seconds); false without a bus.
  bool ready() {
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return true;
    drop();
    const auto now = std::chrono::steady_clock::now();
    // The wait counts from the start of the last attempt, whether or not it succeeded: after one
    // at 10.0 s, a call at 11.5 s gives up at once and one at 12.0 s tries again. tried_ lets the
    // very first call through, as last_try_ holds no real time yet.
    if (tried_ && now - last_try_ < kReopenAfter) return false;
    tried_ = true;
    last_try_ = now;
    const std::string where = address();
    if (where.empty()) return false;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    return connection_ != nullptr;
  }

  // The path of every request on this connection; it blocks the calling thread until a reply, an
  // error or the time-out. A floating args is consumed in either branch, so callers build it
  // inline and do not free it. A reply of another type than reply_type comes back as an error,
  // which is why callers can unpack with a fixed format.
  Access<Variant> call(const ObjectRef& object, const char* iface, const char* method, GVariant* args,
                       const char* reply_type) {
    if (!connection_) {
      // Consumed as the call would have: a floating reference is sunk.
      GVariantPtr unused(args ? g_variant_ref_sink(args) : nullptr);
      return std::unexpected(1);
    }
    GErrorPtr error;
    // Without auto-start, an application that has gone away is reported as an error and not
    // launched again by the bus.
    Variant reply(g_dbus_connection_call_sync(connection_.get(), object.bus.c_str(), object.path.c_str(), iface, method,
                                              args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              kCallTimeoutMs, nullptr, out(error)));
    if (!reply) return std::unexpected(code_of(error));
    return reply;
  }

  // A property's value (the inner value of the reply's variant).
  Access<Variant> property(const ObjectRef& object, const char* iface, const char* name) {
    auto reply = call(object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return std::unexpected(reply.error());
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    // The format hands out a reference of its own, so the inner value stays valid after the reply
    // is freed.
    return Variant(inner);
  }

  Access<gint32> int_property(const ObjectRef& object, const char* iface, const char* name) {
    auto v = property(object, iface, name);
    if (!v) return std::unexpected(v.error());
    // The answering side chooses the type inside the variant, and the getter below accepts nothing
    // but an int32.
    if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_INT32)) return std::unexpected(1);
    return g_variant_get_int32(v->get());
  }

  // A string property; empty when it cannot be read.
  std::string string_property(const ObjectRef& object, const char* iface, const char* name) {
    auto v = property(object, iface, name);
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)) return {};
    return g_variant_get_string(v->get(), nullptr);
  }

  Access<States> states(const ObjectRef& object) {
    auto reply = call(object, kAccessibleIface, "GetState", nullptr, "(au)");
    if (!reply) return std::unexpected(reply.error());
    Variant words(g_variant_get_child_value(reply->get(), 0));
    gsize n = 0;
    const auto* w = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, sizeof(guint32)));
    States s;
    if (n > 0) s.bits |= w[0];
    // Widened before the shift, since a 32-bit value cannot be shifted by 32. Bit 1 of the second
    // word thus becomes state 33. A shorter array leaves the missing states unset.
    if (n > 1) s.bits |= static_cast<guint64>(w[1]) << 32;
    return s;
  }

  // Lists the children in order. A successful list costs at least one more call, for the count it
  // is checked against. Null references stay in the result.
  Access<std::vector<ObjectRef>> children(const ObjectRef& object) {
    auto reply = call(object, kAccessibleIface, "GetChildren", nullptr, "(a(so))");
    if (!reply) return std::unexpected(reply.error());
    std::vector<ObjectRef> out;
    {
      Variant list(g_variant_get_child_value(reply->get(), 0));
      const gsize n = g_variant_n_children(list.get());
      for (gsize i = 0; i < n && i < kMaxChildren; ++i) {
        Variant child(g_variant_get_child_value(list.get(), i));
        out.push_back(ref_of(child.get()));
      }
    }
    // Some containers list a child only by index (a web engine's embedding
    // filler answers GetChildren with nothing while ChildCount is one): when
    // the two disagree, ask for each child by its index.
    auto count = int_property(object, kAccessibleIface, "ChildCount");
    if (!count || *count <= 0 || static_cast<gsize>(*count) == out.size()) return out;
    std::vector<ObjectRef> by_index;
    for (gint32 i = 0; i < *count && static_cast<gsize>(i) < kMaxChildren; ++i) {
      auto child = call(object, kAccessibleIface, "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
      if (!child) continue;
      Variant pair(g_variant_get_child_value(child->get(), 0));
      by_index.push_back(ref_of(pair.get()));
    }
    // The indexed list wins only when it found more: with an empty list and a count of 1 it brings
    // the one child, while failed index calls can leave it the shorter of the two.
    return by_index.size() > out.size() ? by_index : out;
  }

  // The bus daemon itself is asked, since it knows the process behind each connection; the
  // application takes no part in the answer.
  Access<std::uint32_t> process_of(const std::string& bus) {
    ObjectRef daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
    auto reply =
        call(daemon, "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
    if (!reply) return std::unexpected(reply.error());
    guint32 pid = 0;
    g_variant_get(reply->get(), "(u)", &pid);
    return pid;
  }

  Access<bool> implements(const ObjectRef& object, const char* iface) {
    auto reply = call(object, kAccessibleIface, "GetInterfaces", nullptr, "(as)");
    if (!reply) return std::unexpected(reply.error());
    const gchar** raw = nullptr;
    g_variant_get(reply->get(), "(^a&s)", &raw);
    // The array is ours; its strings are the reply's.
    const std::unique_ptr<const gchar*, GFreeDeleter> names(raw);
    bool found = false;
    for (std::size_t i = 0; names && names.get()[i]; ++i) found = found || std::strcmp(names.get()[i], iface) == 0;
    return found;
  }

 private:
  void drop() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
  }

  GObjectPtr<GDBusConnection> connection_;
  bool tried_ = false;
  std::chrono::steady_clock::time_point last_try_{};
};

// One accessible object of another application. Nothing but its address is stored, so an object
// that has vanished shows up as an error of the next call. Text offsets are UTF-16 units on the
// outside and code points on the bus.
class AtspiElement final : public Element {
 public:
  AtspiElement(std::shared_ptr<AccessibilityBus> bus, ObjectRef object) : bus_(std::move(bus)), o_(std::move(object)) {}
  const ObjectRef& object() const { return o_; }

  // Gathers the answer over several round trips and gives up at the first that fails, so a caller
  // gets complete info or an error, not a half-filled result.
  Access<ElementInfo> info() override {
    auto role_reply = bus_->call(o_, kAccessibleIface, "GetRole", nullptr, "(u)");
    if (!role_reply) return std::unexpected(role_reply.error());
    guint32 role = 0;
    g_variant_get(role_reply->get(), "(u)", &role);
    auto set = bus_->states(o_);
    if (!set) return std::unexpected(set.error());
    ElementInfo info;
    info.control_type = control_type_of(role);
    info.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    info.focused = set->has(ATSPI_STATE_FOCUSED);
    info.enabled = set->has(ATSPI_STATE_ENABLED) && set->has(ATSPI_STATE_SENSITIVE);
    info.focusable = set->has(ATSPI_STATE_FOCUSABLE);
    info.editable = set->has(ATSPI_STATE_EDITABLE);
    // A terminal's text is its screen, not an input field: it takes keys and
    // pastes only, like a window without accessibility.
    if (role != ATSPI_ROLE_TERMINAL) {
      auto text = bus_->implements(o_, kTextIface);
      if (!text) return std::unexpected(text.error());
      info.has_text = *text;
      auto editable = bus_->implements(o_, kEditableTextIface);
      if (!editable) return std::unexpected(editable.error());
      info.can_set_text = *editable;
    }
    auto pid = bus_->process_of(o_.bus);
    if (!pid) return std::unexpected(pid.error());
    info.pid = *pid;
    return info;
  }

  // The count is read first so that an oversized text is not transferred. Beyond the limit the
  // result is filler: its length shows that the limit was reached, but its spaces are not the
  // field's text.
  Access<std::u16string> text(std::size_t limit) override {
    auto count = bus_->int_property(o_, kTextIface, "CharacterCount");
    if (!count) return std::unexpected(count.error());
    if (*count < 0) return std::unexpected(1);
    // Every code point is at least one unit: a count past the limit is too long.
    if (static_cast<std::size_t>(*count) > limit) return std::u16string(limit, u' ');
    auto reply = bus_->call(o_, kTextIface, "GetText", g_variant_new("(ii)", 0, *count), "(s)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* s = nullptr;
    g_variant_get(reply->get(), "(&s)", &s);
    auto out = utf8_to_utf16(s);
    // The count was in code points, so the units can still exceed the limit: three emoji pass a
    // limit of 4 with a count of 3 and arrive as 6 units, of which 4 are kept.
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  Access<std::u16string> name() override {
    auto v = bus_->property(o_, kAccessibleIface, "Name");
    if (!v) return std::unexpected(v.error());
    if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)) return std::unexpected(1);
    return utf8_to_utf16(g_variant_get_string(v->get(), nullptr));
  }

  Access<std::vector<TextRange>> selections() override {
    // The bus gives offsets in code points, and only the text itself can tell how many units lie
    // before them.
    auto whole = text(262146);
    if (!whole) return std::unexpected(whole.error());
    auto n_reply = bus_->call(o_, kTextIface, "GetNSelections", nullptr, "(i)");
    if (!n_reply) return std::unexpected(n_reply.error());
    gint32 n = 0;
    g_variant_get(n_reply->get(), "(i)", &n);
    std::vector<TextRange> ranges;
    // Without a selection the caret is reported as an empty range, so a caller still learns the
    // insertion point: a caret at index 2, behind an a and an emoji, becomes the range 3 to 3.
    if (n == 0) {
      auto caret = bus_->int_property(o_, kTextIface, "CaretOffset");
      if (!caret) return std::unexpected(caret.error());
      const auto at = units_at(*whole, *caret);
      ranges.push_back({at, at});
    }
    // At most 16 ranges are read, as each costs a call; one failed call discards them all.
    for (gint32 i = 0; i < n && i < 16; ++i) {
      auto r = bus_->call(o_, kTextIface, "GetSelection", g_variant_new("(i)", i), "(ii)");
      if (!r) return std::unexpected(r.error());
      gint32 start = 0;
      gint32 end = 0;
      g_variant_get(r->get(), "(ii)", &start, &end);
      ranges.push_back({units_at(*whole, start), units_at(*whole, end)});
    }
    return ranges;
  }

  // The result is the opposite of the attribute, which says editable. Errors are absorbed, so a
  // value always comes back; when neither the attribute nor the state can be read, it is
  // read-only.
  Access<std::optional<bool>> read_only_attribute() override {
    std::optional<bool> read_only;
    auto reply = bus_->call(o_, kTextIface, "GetAttributeValue", g_variant_new("(is)", 0, "editable"), "(s)");
    if (reply) {
      const gchar* value = nullptr;
      g_variant_get(reply->get(), "(&s)", &value);
      if (value && std::strcmp(value, "false") == 0) read_only = true;
      if (value && std::strcmp(value, "true") == 0) read_only = false;
    }
    // Without the attribute the field's own state tells.
    if (!read_only) {
      auto set = bus_->states(o_);
      read_only = !(set && set->has(ATSPI_STATE_EDITABLE));
    }
    return read_only;
  }

  Access<void> set_caret(std::size_t offset) override {
    auto whole = text(262146);
    if (!whole) return std::unexpected(whole.error());
    // AT-SPI wants code points: behind an a and an emoji, unit offset 3 is sent as 2.
    auto reply = bus_->call(o_, kTextIface, "SetCaretOffset",
                            g_variant_new("(i)", static_cast<gint32>(points_of(*whole, offset))), "(b)");
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  // Replaces the whole content. The application can answer the call and still refuse the change,
  // so a false reply is turned into an error too.
  Access<void> set_text(const std::u16string& value) override {
    const std::string utf8 = utf16_to_utf8(value);
    auto reply = bus_->call(o_, kEditableTextIface, "SetTextContents", g_variant_new("(s)", utf8.c_str()), "(b)");
    if (!reply) return std::unexpected(reply.error());
    gboolean ok = FALSE;
    g_variant_get(reply->get(), "(b)", &ok);
    if (!ok) return std::unexpected(1);
    return {};
  }

  // An empty pointer without an error means there is no parent; an error means the parent could
  // not be learned.
  Access<std::shared_ptr<Element>> parent() override {
    auto v = bus_->property(o_, kAccessibleIface, "Parent");
    if (!v) return std::unexpected(v.error());
    if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE("(so)"))) return std::unexpected(1);
    ObjectRef p = ref_of(v->get());
    if (p.null()) return std::shared_ptr<Element>();
    return std::shared_ptr<Element>(std::make_shared<AtspiElement>(bus_, std::move(p)));
  }

  // Compares addresses without asking the bus. A null reference equals nothing, not even another
  // null one.
  bool same_as(const Element& other) const override {
    auto* o = dynamic_cast<const AtspiElement*>(&other);
    return o && !o_.null() && o->o_.bus == o_.bus && o->o_.path == o_.path;
  }

 private:
  std::shared_ptr<AccessibilityBus> bus_;
  ObjectRef o_;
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
  // These are errors and not empty results, so that a window whose text cannot be read is not
  // taken for an empty field.
  Access<std::u16string> text(std::size_t) override { return std::unexpected(1); }
  Access<std::u16string> name() override { return std::u16string(); }
  Access<std::vector<TextRange>> selections() override { return std::unexpected(1); }
  Access<std::optional<bool>> read_only_attribute() override { return std::unexpected(1); }
  Access<void> set_caret(std::size_t) override { return std::unexpected(1); }
  Access<void> set_text(const std::u16string&) override { return std::unexpected(1); }
  Access<std::shared_ptr<Element>> parent() override {
    // There are just two levels: an inner window's parent is the top-level, and the top-level has
    // none.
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

// Accessible elements share ownership of the bus and may outlive this object. Opaque ones hold a
// plain reference to the window system, which must outlive them.
class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(WindowSystem& windows) : windows_(windows), bus_(std::make_shared<AccessibilityBus>()) {}

  // An element comes back in every case: the focused object, else the frame when the walk finds
  // none; without a frame, the window with the X focus, else the given window.
  Access<ElementPtr> focused_element(WindowId window, std::uint32_t pid) override {
    auto frame = frame_of(window, pid);
    if (!frame) {
      auto focus = windows_.focus_in_window(window);
      return ElementPtr(std::make_shared<OpaqueElement>(windows_, focus.value_or(window), window));
    }
    int budget = kMaxWalk;
    auto focused = deepest_focused(*frame, budget);
    return ElementPtr(std::make_shared<AtspiElement>(bus_, focused ? std::move(*focused) : std::move(*frame)));
  }

  // Searches again below an element found before, without matching the window anew. It does not
  // reopen the connection: if that is gone, the walk finds nothing and the same object is
  // returned.
  Access<ElementPtr> focused_element_in(const ElementPtr& top) override {
    const auto* frame = dynamic_cast<const AtspiElement*>(top.get());
    if (!frame) return top;  // a window without accessibility is its own focus
    int budget = kMaxWalk;
    auto focused = deepest_focused(frame->object(), budget);
    return ElementPtr(std::make_shared<AtspiElement>(bus_, focused ? std::move(*focused) : frame->object()));
  }

  Access<ElementPtr> window_element(WindowId window, std::uint32_t pid) override {
    auto frame = frame_of(window, pid);
    if (!frame) return ElementPtr(std::make_shared<OpaqueElement>(windows_, window, window));
    return ElementPtr(std::make_shared<AtspiElement>(bus_, std::move(*frame)));
  }

 private:
  // The top-level of the application with `pid` that stands for the X
  // window: the only one, else the one with the window's title, else the
  // ACTIVE one among those that share it; none when it stays ambiguous.
  // Accessibility gives no window ids, and one program may show several
  // windows, so the ACTIVE state alone would name another window of the
  // same program whenever that one has the focus.
  std::optional<ObjectRef> frame_of(WindowId window, std::uint32_t pid) {
    if (!pid || !bus_->ready()) return std::nullopt;
    auto apps = bus_->children({kRegistry, kRootPath});
    if (!apps) return std::nullopt;
    for (const ObjectRef& app : *apps) {
      if (app.null()) continue;
      auto app_pid = bus_->process_of(app.bus);
      // One process may hold several bus connections, so a match without top-levels, or one left
      // undecided below, lets the search go on.
      if (!app_pid || *app_pid != pid) continue;
      auto frames = bus_->children(app);
      if (!frames || frames->empty()) continue;
      // A minimised window is not ACTIVE.
      if (frames->size() == 1) return frames->front();
      // Titles must match exactly. Windows called a.txt and b.txt leave one candidate, which needs
      // no ACTIVE state; two windows both called a.txt are decided by it. With no match at all,
      // every top-level stays a candidate.
      std::vector<ObjectRef> named;
      if (const std::string title = windows_.window_title(window); !title.empty()) {
        for (const ObjectRef& frame : *frames) {
          if (bus_->string_property(frame, kAccessibleIface, "Name") == title) named.push_back(frame);
        }
      }
      const std::vector<ObjectRef>& pool = named.empty() ? *frames : named;
      if (pool.size() == 1) return pool.front();
      for (const ObjectRef& frame : pool) {
        auto set = bus_->states(frame);
        if (set && set->has(ATSPI_STATE_ACTIVE)) return frame;
      }
    }
    return std::nullopt;
  }

  // Depth first through SHOWING children: the deepest FOCUSED one.
  std::optional<ObjectRef> deepest_focused(const ObjectRef& node, int& budget) {
    // The budget is shared by the whole recursion and drops by one for each object entered, so it
    // bounds the total work and not the depth.
    if (--budget < 0) return std::nullopt;
    auto kids = bus_->children(node);
    if (!kids) return std::nullopt;
    for (const ObjectRef& child : *kids) {
      if (budget <= 0) break;
      if (child.null()) continue;
      auto set = bus_->states(child);
      if (!set) continue;
      // A web view's embedding point reports no state at all; the page of
      // its web process lies beneath it.
      if (set->has(ATSPI_STATE_SHOWING) || set->has(ATSPI_STATE_FOCUSED) || set->empty()) {
        // What lies below is tried before the child itself: a focused panel holding a focused
        // entry yields the entry. The first branch with a result ends the search.
        if (auto deeper = deepest_focused(child, budget)) return deeper;
        if (set->has(ATSPI_STATE_FOCUSED)) return child;
      }
    }
    return std::nullopt;
  }

  WindowSystem& windows_;
  std::shared_ptr<AccessibilityBus> bus_;
};

}  // namespace

// Opens nothing yet; the bus is first contacted by a lookup by window.
std::unique_ptr<Accessibility> make_atspi_accessibility(WindowSystem& windows) {
  return std::make_unique<AtspiAccessibility>(windows);
}

}  // namespace kiv::ports
