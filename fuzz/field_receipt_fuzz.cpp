// What the delivery reads back from another application's input field: its
// properties, its text and its selection when the target is captured, and
// the text again as the receipt of a delivery. The field is an in-memory
// desktop's, so no real window is touched; the input chooses what the field
// says about itself and what its application makes of the text it gets.
//
// The input: one byte of flags, the selection's start and end (two bytes
// each), the field's text length in UTF-16 units (two bytes) and its units
// (two bytes each), then the delivered text (UTF-8) up to a NUL, then what
// the application puts in place of every text it takes (UTF-16 units), when
// the flags say it rewrites.
#include <algorithm>

#include "core/base/utf16_text.hpp"
#include "fake_delivery.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kiv;

enum Flag : std::uint8_t {
  kLive = 1,      // the program runs as the user starts it (not the plain probe)
  kPaste = 2,     // the delivery pastes instead of typing
  kRewrites = 4,  // the application takes something else than it is given
  kSetsText = 8,  // the field's whole text can be written directly
  kPassword = 16,
  kReadOnly = 32,
  kDocument = 64,       // a document, not an edit field
  kNoTextReading = 128  // the field's text cannot be read
};

struct Reader {
  std::string_view rest;
  std::uint16_t u16() {
    if (rest.size() < 2) {
      rest = {};
      return 0;
    }
    const auto v =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(rest[0]) | (static_cast<std::uint8_t>(rest[1]) << 8));
    rest.remove_prefix(2);
    return v;
  }
  std::u16string units(std::size_t count) {
    std::u16string out;
    while (count-- > 0 && rest.size() >= 2) out.push_back(static_cast<char16_t>(u16()));
    return out;
  }
};

struct Case {
  std::uint8_t flags = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::u16string before;
  std::string sent;
};

void capture_and_deliver(fuzz::FakeDelivery& world, const Case& c) {
  json::Value target = json::Value::object();
  target["action"] = "target";
  target["selection"] = false;
  auto captured = world.platform.perform(std::move(target));
  fuzz::check(captured.has_value() && captured->is_object(), "the target action answers an object");
  if (!captured->contains("input_token")) return;

  // A captured field is an enabled edit field whose text can be read and
  // changed, and the capture reports the selected text as the field shows
  // it, line breaks as LF.
  fuzz::check(!(c.flags & (kPassword | kReadOnly | kDocument | kNoTextReading)), "only an editable text field");
  const std::u16string shown = normalize_breaks_to_lf(c.before);
  const auto at = [&](std::size_t offset) {
    const auto head = std::u16string_view(c.before).substr(0, std::min(offset, c.before.size()));
    return std::min(normalize_breaks_to_lf(head).size(), shown.size());
  };
  const std::size_t from = at(c.start);
  const std::size_t to = at(c.end);
  fuzz::check(c.start <= c.end && from <= to, "a selection runs forwards");
  fuzz::check((*captured)["selection"] == to_utf8(shown.substr(from, to - from)).value_or("<invalid>"),
              "the selection reported is the field's");
  fuzz::check((*captured)["length"] == to - from, "the selection's length is the field's");

  json::Value request = json::Value::object();
  request["action"] = "deliver";
  request["target"] = *captured;
  request["text"] = c.sent;
  request["paste"] = (c.flags & kPaste) != 0;
  auto delivered = world.platform.perform(std::move(request));
  if (!delivered) {
    fuzz::check(!delivered.error().empty(), "a failed delivery says why");
    return;
  }
  fuzz::check(!delivered->contains("verified") || (*delivered)["verified"].is_boolean(), "verified is a boolean");
  if (!delivered->value("verified", false)) return;

  // A confirmed receipt: the field shows its text with the delivered text in
  // place of the selection (an empty paragraph may have been replaced whole).
  const auto units = to_utf16(c.sent);
  fuzz::check(units.has_value(), "only valid text is delivered");
  const auto inserted = normalize_breaks_to_lf(*units);
  const auto now = normalize_breaks_to_lf(world.field_text());
  const bool as_expected = now == shown.substr(0, from) + inserted + shown.substr(to);
  fuzz::check(as_expected || (shown == u"\n" && now == inserted), "a confirmed receipt matches the field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{fuzz::as_text(data, size)};
  if (in.rest.empty()) return 0;
  Case c;
  c.flags = static_cast<std::uint8_t>(in.rest[0]);
  in.rest.remove_prefix(1);
  c.start = in.u16();
  c.end = in.u16();
  c.before = in.units(in.u16());
  const auto texts = fuzz::split_parts(in.rest, 2);
  c.sent = std::string(texts[0]);
  Reader rewrite_in{texts[1]};
  const std::u16string rewritten = rewrite_in.units(texts[1].size() / 2);

  auto field = fuzz::FakeDelivery::editable();
  field.info.control_type = c.flags & kDocument ? ports::kControlDocument : ports::kControlEdit;
  field.info.editable = !(c.flags & kReadOnly);
  field.info.password = c.flags & kPassword;
  field.info.has_text = !(c.flags & kNoTextReading);
  field.info.can_set_text = c.flags & kSetsText;
  field.text = c.before;
  field.selections = {{c.start, c.end}};
  if (c.flags & kRewrites) field.rewrite = [rewritten](std::u16string) { return rewritten; };
  auto& world = fuzz::fake_delivery();
  world.begin(std::move(field), c.flags & kLive);
  capture_and_deliver(world, c);
  world.settle();
  return 0;
}
