#pragma once
// JSON on nlohmann-json, with the rules the program relies on:
//  - `Value` objects keep their members in ascending byte order of the keys;
//    reading text into a Value keeps the last of repeated keys.
//  - Records are written in their declared member order (`Ordered`).
//  - `Reader` reads a record strictly: a repeated key is refused (naming the
//    key), null is refused for every known key, unknown keys follow the
//    record's policy, integers are checked for kind and range.
//  - A leading byte-order mark is refused unless the caller strips it, and
//    nesting is capped so hostile input cannot exhaust the stack.
//  - Writers escape \b \t \n \f \r short, other control characters as
//    lower-case \u00xx, and leave everything else as raw UTF-8.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// Drops one leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

// A parsed text. Node addresses stay stable for the document's lifetime, so
// the document can remember which objects held repeated keys.
class Document {
 public:
  const Value& root() const { return *root_; }
  Value take_root() { return std::move(*root_); }
  // The first repeated key of the object `node`, if it had one.
  const std::string* repeated_key(const Value& node) const;
  bool is_repeated(const Value& node, std::string_view key) const;

 private:
  friend Result<Document> parse_document(std::string_view, int);
  std::unique_ptr<Value> root_ = std::make_unique<Value>();
  std::unordered_map<const Value*, std::vector<std::string>> repeated_;
};

// Parses JSON text. Refuses a leading byte-order mark, nesting deeper than
// `max_depth`, and everything nlohmann refuses. "-0" reads as the float -0.0.
Result<Document> parse_document(std::string_view text, int max_depth = kMaxDepth);

// Parses into a plain value (repeated keys: the last wins).
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);

// Compact text, and the 2-space indented form. Invalid UTF-8 in strings is
// written as U+FFFD rather than failing.
std::string write(const Value& value);
std::string write(const Ordered& value);
std::string write_pretty(const Value& value);
std::string write_pretty(const Ordered& value);

// Converts between the two object orders (an Ordered converted to a Value
// sorts its keys).
Value to_value(const Ordered& value);
Ordered to_ordered(const Value& value);

// A short description of a value's JSON type, as used in error texts.
std::string type_name(const Value& value);

enum class Unknown { skip, refuse, keep };

// Reads one JSON object as a record. Errors are sticky: after the first one,
// every accessor answers a default and `finish` answers that first error.
//
//   Reader r(doc, doc.root(), Unknown::refuse);
//   rec.id = r.i64("id");
//   rec.note = r.opt_string("note");
//   if (auto s = r.finish(); !s) return fail(s.error());
class Reader {
 public:
  Reader(const Document& doc, const Value& node, Unknown unknown);
  // A nested record shares the parent's error state.
  Reader nested(const Value& node, Unknown unknown);

  bool ok() const { return error_->empty(); }
  const std::string& error() const { return *error_; }
  // Records the first error (later ones are ignored).
  void set_error(std::string message);

  bool has(std::string_view key) const;  // present (null counts as present)

  // Required members: a missing key is an error.
  std::string string(std::string_view key);
  bool boolean(std::string_view key);
  std::uint8_t u8(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::int64_t i64(std::string_view key);
  double f64(std::string_view key);
  const Value& value(std::string_view key);   // any JSON but null
  const Value& object(std::string_view key);  // an object
  const Value& array(std::string_view key);   // an array
  std::vector<std::string> strings(std::string_view key);

  // Optional members: absent gives nullopt; null is still refused.
  std::optional<std::string> opt_string(std::string_view key);
  std::optional<bool> opt_boolean(std::string_view key);
  std::optional<std::uint8_t> opt_u8(std::string_view key);
  std::optional<std::uint32_t> opt_u32(std::string_view key);
  std::optional<std::uint64_t> opt_u64(std::string_view key);
  std::optional<std::int64_t> opt_i64(std::string_view key);
  std::optional<double> opt_f64(std::string_view key);
  const Value* opt_value(std::string_view key);
  std::optional<std::vector<std::string>> opt_strings(std::string_view key);

  // Marks a key as known without reading it.
  void known(std::string_view key);

  // Checks the unknown keys against the policy and answers the first error.
  Status finish();
  // With Unknown::keep: the members not read, in byte order of their keys.
  std::map<std::string, Value> unknown_members() const;

  // Element checks for arrays read through `array`.
  static Result<std::int64_t> as_i64(const Value& v, std::string_view what);
  static Result<std::uint64_t> as_u64(const Value& v, std::string_view what);
  static Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view kind);
  static Result<std::string> as_string(const Value& v, std::string_view what);

  const Document& document() const { return *doc_; }

 private:
  Reader(const Document& doc, const Value& node, Unknown unknown, std::shared_ptr<std::string> error);
  const Value* lookup(std::string_view key, bool required);
  bool lookup_required_present(std::string_view key);
  template <class T>
  std::optional<T> read_unsigned(std::string_view key, bool required, std::uint64_t max, std::string_view kind);
  std::optional<std::int64_t> read_i64(std::string_view key, bool required);

  const Document* doc_;
  const Value* node_;
  Unknown unknown_;
  std::shared_ptr<std::string> error_;
  std::vector<std::string> known_;
};

}  // namespace kiv::json
