// The strict JSON reader: whatever it accepts is no deeper than the cap,
// writes to text that reads back to the same text, and reads as a record
// without faults.
#include "core/base/json.hpp"
#include "fuzz_check.hpp"

namespace {

using kiv::json::Value;

int depth(const Value& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, depth(e));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const std::string_view text = fuzz::as_text(data, size);
  auto doc = json::parse_document(text);
  auto plain = json::parse(text);
  fuzz::check(doc.has_value() == plain.has_value(), "the document and the plain reader agree");
  if (!doc) return 0;
  fuzz::check(!text.starts_with("\xEF\xBB\xBF"), "a byte-order mark is refused");
  const Value& root = doc->root();
  fuzz::check(depth(root) <= json::kMaxDepth, "nothing deeper than the cap is accepted");

  // Written text reads back and writes the same again, compact and pretty.
  const std::string written = json::write(root);
  auto again = json::parse(written);
  fuzz::check(again.has_value(), "written JSON reads back");
  fuzz::check(json::write(*again) == written, "written JSON reads back to the same text");
  auto pretty = json::parse(json::write_pretty(root));
  fuzz::check(pretty.has_value() && json::write(*pretty) == written, "pretty JSON reads back to the same text");
  fuzz::check(json::write(json::to_value(json::to_ordered(root))) == written, "the two object orders convert");

  // A record read with every policy: accessors never fail hard.
  if (root.is_object()) {
    for (auto unknown : {json::Unknown::skip, json::Unknown::refuse, json::Unknown::keep}) {
      json::Reader r(*doc, root, unknown);
      for (const auto& [key, value] : root.items()) {
        (void)value;
        switch (key.size() % 6) {
          case 0: (void)r.opt_string(key); break;
          case 1: (void)r.opt_u64(key); break;
          case 2: (void)r.opt_i64(key); break;
          case 3: (void)r.opt_u8(key); break;
          case 4: (void)r.opt_f64(key); break;
          default: (void)r.opt_strings(key); break;
        }
      }
      auto status = r.finish();
      if (doc->repeated_key(root)) fuzz::check(!status, "a repeated key is refused");
      if (unknown == json::Unknown::keep && status) (void)r.unknown_members();
    }
  }
  return 0;
}
