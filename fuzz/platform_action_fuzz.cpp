// The requests the program hands its platform adapter: an action name and
// whatever that action reads (a text, a target captured before, a
// generation). Run against the in-memory desktop, so no real window is
// touched: an editor window with a text field ("hello world", the caret
// after "hello") in front.
//
// The input is cut at NUL bytes into up to three requests run in turn. Each
// starts with a byte (never 0): its low four bits name the action (from 9
// on: as the request says), 0x40 runs the plain input probe, 0x80 captures
// the target first (its fields fill in what the request leaves out). JSON
// follows: an object is the request, anything else its "text".
#include <algorithm>
#include <array>

#include "core/base/utf16_text.hpp"
#include "delivery/delivery_texts.hpp"
#include "fake_delivery.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kiv;

constexpr std::array<std::string_view, 9> kActions = {"copy",
                                                      "target",
                                                      "deliver",
                                                      "return_source",
                                                      "deliver_current",
                                                      "dictionary_import",
                                                      "dictionary_export",
                                                      "corrections_import",
                                                      "corrections_export"};
constexpr std::uint8_t kCaptureFirst = 0x80;
constexpr std::uint8_t kPlainProbe = 0x40;

std::u16string selection_text(fuzz::FakeDelivery& world, std::size_t& start, std::size_t& end) {
  std::lock_guard lock(world.desk.mutex());
  const auto& e = world.desk.element(world.field);
  start = e.selections.at(0).start;
  end = e.selections.at(0).end;
  return e.text;
}

void run_request(fuzz::FakeDelivery& world, std::string_view part) {
  if (part.empty()) return;
  const auto mode = static_cast<std::uint8_t>(part[0]);
  auto parsed = json::parse(part.substr(1));
  if (!parsed) return;
  json::Value request = parsed->is_object() ? std::move(*parsed) : json::Value{{"text", std::move(*parsed)}};
  const std::size_t pick = mode & 0x0F;
  const bool named = pick < kActions.size();
  if (named) request["action"] = kActions[pick];
  world.live = !(mode & kPlainProbe);
  if (mode & kCaptureFirst) {
    auto captured = world.platform.capture_target(false);
    fuzz::check(captured.has_value() && captured->is_object(), "the target action answers an object");
    if (!request.contains("target")) request["target"] = json::Value::object();
    if (request["target"].is_object())
      for (auto& [key, value] : captured->items())
        if (!request["target"].contains(key)) request["target"][key] = value;
    if (!request.contains("generation")) request["generation"] = world.platform.paste_target_generation();
  }

  std::size_t start = 0;
  std::size_t end = 0;
  const std::u16string before = selection_text(world, start, end);
  const auto clipboard = world.desk.clipboard_items(ports::Selection::clipboard);
  const std::string action =
      request.contains("action") && request["action"].is_string() ? request["action"].get<std::string>() : "";
  const bool text = request.contains("text") && request["text"].is_string();

  auto answer = world.platform.perform(request);

  if (!named && (action.empty() || std::find(kActions.begin(), kActions.end(), action) == kActions.end())) {
    fuzz::check(!answer && answer.error() == ports::kUnsupportedPlatformAction, "an unknown action is unsupported");
  }
  if (action.starts_with("dictionary_") || action.starts_with("corrections_")) {
    fuzz::check(!answer && answer.error() == ports::kUnsupportedPlatformAction, "no transfer without its dialogs");
  }
  if (action == "copy") {
    const auto now = world.desk.clipboard_items(ports::Selection::clipboard);
    if (answer) {
      fuzz::check(text, "only a text is copied");
      const bool holds = std::any_of(now.begin(), now.end(), [&](const ports::ClipboardItem& item) {
        return item.target == "UTF8_STRING" && item.data == request["text"].get_ref<const std::string&>();
      });
      fuzz::check(holds, "a copied text is on the clipboard");
    } else {
      fuzz::check(now == clipboard, "a refused copy leaves the clipboard");
    }
  }
  const std::u16string after = world.field_text();
  if (action != "deliver" && action != "deliver_current") {
    fuzz::check(after == before, "only a delivery changes the field");
    fuzz::check(world.desk.typed().empty() && world.desk.pastes() == 0, "only a delivery sends keys");
  } else if (answer) {
    // The text arrived once, in place of the selection.
    fuzz::check(text, "only a text is delivered");
    const auto units = to_utf16(request["text"].get_ref<const std::string&>());
    fuzz::check(units.has_value(), "only valid text is delivered");
    const auto head = std::u16string_view(before).substr(0, std::min(start, before.size()));
    const auto tail = std::u16string_view(before).substr(std::min(end, before.size()));
    const auto expected = normalize_breaks_to_lf(std::u16string(head) + *units + std::u16string(tail));
    fuzz::check(normalize_breaks_to_lf(after) == expected, "a delivered text is in the field once");
  }
  world.desk.clear_records();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto field = fuzz::FakeDelivery::editable();
  field.text = u"hello world";
  field.selections = {{5, 5}};
  auto& world = fuzz::fake_delivery();
  world.begin(std::move(field), true);
  for (const auto part : fuzz::split_parts(fuzz::as_text(data, size), 3)) run_request(world, part);
  world.settle();
  return 0;
}
