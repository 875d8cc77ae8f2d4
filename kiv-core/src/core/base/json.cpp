#include "core/base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kiv::json {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Finds, in document order, which number tokens are exactly "-0". nlohmann
// reads "-0" as the integer 0; the program treats it as the float -0.0.
std::vector<bool> negative_zero_tokens(std::string_view text) {
  std::vector<bool> out;
  if (text.find("-0") == std::string_view::npos) return out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' || text[i] == 'e' ||
                                 text[i] == 'E' || (text[i] >= '0' && text[i] <= '9'))) {
        ++i;
      }
      out.push_back(text.substr(start, i - start) == "-0");
    } else {
      ++i;
    }
  }
  return out;
}

// A repeated key, noted against the object that holds it. nlohmann keeps an
// object's members in a heap map whose address stays put while arrays grow
// and values move, so the note can name it directly.
struct Repeat {
  const Value::object_t* object;
  std::string key;
  bool live = true;
};

class Builder : public nlohmann::json_sax<Value> {
 public:
  Builder(Value& root, int max_depth, std::vector<bool> negative_zero)
      : root_(root), max_depth_(max_depth), negative_zero_(std::move(negative_zero)) {}

  std::string error;
  std::vector<Repeat> repeats;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override {
    if (next_is_negative_zero()) return put(Value(-0.0));
    return put(Value(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (next_is_negative_zero()) return put(Value(-0.0));
    return put(Value(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    ++number_index_;
    return put(Value(v));
  }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // One open container. Everything here is kept per level so that a
  // document full of repeated keys is still read in linear time.
  struct Level {
    Value* node;
    std::optional<std::string> member_key;  // its key when it is an object member
    std::size_t first_repeat;               // repeats.size() when it opened
    std::unordered_set<std::string> noted;  // its own keys already noted as repeated
    // For each member that held repeats inside it: the range of those notes.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> member_repeats;
  };

  bool next_is_negative_zero() {
    const std::size_t i = number_index_++;
    return i < negative_zero_.size() && negative_zero_[i];
  }

  // Inserts v into the open container (or as the root); answers the new
  // node and whether it went in as an object member.
  std::pair<Value*, bool> insert(Value&& v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return {&root_, false};
    }
    Value& top = *levels_.back().node;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return {&top.back(), false};
    }
    auto& obj = *top.get_ptr<Value::object_t*>();
    auto it = obj.find(key_);
    if (it != obj.end()) {
      note_repeat();
      it->second = std::move(v);
      return {&it->second, true};
    }
    return {&obj.emplace(key_, std::move(v)).first->second, true};
  }

  void note_repeat() {
    Level& level = levels_.back();
    // Notes taken inside the value being replaced no longer apply.
    if (auto old = level.member_repeats.find(key_); old != level.member_repeats.end()) {
      for (std::size_t i = old->second.first; i < old->second.second; ++i) repeats[i].live = false;
      level.member_repeats.erase(old);
    }
    if (!level.noted.insert(key_).second) return;
    repeats.push_back({level.node->get_ptr<const Value::object_t*>(), key_});
  }

  bool put(Value&& v) {
    insert(std::move(v));
    return true;
  }

  bool open(Value&& v) {
    if (static_cast<int>(levels_.size()) >= max_depth_) {
      error = fmt::format("JSON nested deeper than {} levels", max_depth_);
      return false;
    }
    auto [node, member] = insert(std::move(v));
    Level level{node, std::nullopt, repeats.size(), {}, {}};
    if (member) level.member_key = key_;
    levels_.push_back(std::move(level));
    return true;
  }

  bool close() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    if (level.member_key && repeats.size() > level.first_repeat && !levels_.empty()) {
      levels_.back().member_repeats[*level.member_key] = {level.first_repeat, repeats.size()};
    }
    return true;
  }

  Value& root_;
  int max_depth_;
  std::vector<bool> negative_zero_;
  std::size_t number_index_ = 0;
  std::vector<Level> levels_;
  std::string key_;
};

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

const std::string* Document::repeated_key(const Value& node) const {
  auto it = repeated_.find(&node);
  if (it == repeated_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

bool Document::is_repeated(const Value& node, std::string_view key) const {
  auto it = repeated_.find(&node);
  return it != repeated_.end() && std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

Result<Document> parse_document(std::string_view text, int max_depth) {
  if (text.starts_with(kBom)) return fail("unexpected byte-order mark at the start of JSON text");
  Document doc;
  Builder builder(*doc.root_, max_depth, negative_zero_tokens(text));
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  // Tie the live notes to the nodes of the finished tree.
  std::unordered_map<const Value::object_t*, std::vector<std::string>> by_object;
  for (auto& r : builder.repeats) {
    if (r.live) by_object[r.object].push_back(std::move(r.key));
  }
  if (!by_object.empty()) {
    std::vector<const Value*> pending{&doc.root()};
    while (!pending.empty()) {
      const Value* node = pending.back();
      pending.pop_back();
      if (node->is_object()) {
        auto it = by_object.find(node->get_ptr<const Value::object_t*>());
        if (it != by_object.end()) doc.repeated_[node] = std::move(it->second);
      }
      if (node->is_structured()) {
        for (const auto& child : *node) {
          if (child.is_structured()) pending.push_back(&child);
        }
      }
    }
  }
  return doc;
}

Result<Value> parse(std::string_view text, int max_depth) {
  auto doc = parse_document(text, max_depth);
  if (!doc) return fail(doc.error());
  return doc->take_root();
}

std::string write(const Value& value) { return dump(value, -1); }
std::string write(const Ordered& value) { return dump(value, -1); }
std::string write_pretty(const Value& value) { return dump(value, 2); }
std::string write_pretty(const Ordered& value) { return dump(value, 2); }

namespace {
template <class To, class From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& e : v) out.push_back(convert<To>(e));
      return out;
    }
    case nlohmann::json::value_t::string: return To(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer: return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return To(v.template get<double>());
    default: return To(nullptr);
  }
}
}  // namespace

Value to_value(const Ordered& value) { return convert<Value>(value); }
Ordered to_ordered(const Value& value) { return convert<Ordered>(value); }

std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a float";
    case Value::value_t::object: return "an object";
    case Value::value_t::array: return "an array";
    default: return "an unsupported value";
  }
}

// ---- Reader ----

Reader::Reader(const Document& doc, const Value& node, Unknown unknown)
    : Reader(doc, node, unknown, std::make_shared<std::string>()) {}

Reader::Reader(const Document& doc, const Value& node, Unknown unknown, std::shared_ptr<std::string> error)
    : doc_(&doc), node_(&node), unknown_(unknown), error_(std::move(error)) {
  if (!node.is_object()) set_error(fmt::format("invalid type: {}, expected an object", type_name(node)));
}

Reader Reader::nested(const Value& node, Unknown unknown) { return Reader(*doc_, node, unknown, error_); }

void Reader::set_error(std::string message) {
  if (error_->empty()) *error_ = std::move(message);
}

bool Reader::has(std::string_view key) const { return node_->is_object() && node_->find(key) != node_->end(); }

void Reader::known(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
}

const Value* Reader::lookup(std::string_view key, bool required) {
  known(key);
  if (!ok() || !node_->is_object()) return nullptr;
  if (doc_->is_repeated(*node_, key)) {
    set_error(fmt::format("duplicate field `{}`", key));
    return nullptr;
  }
  auto it = node_->find(key);
  if (it == node_->end()) {
    if (required) set_error(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  if (it->is_null()) {
    set_error(fmt::format("invalid type for `{}`: null", key));
    return nullptr;
  }
  return &*it;
}

Result<std::uint64_t> Reader::as_unsigned(const Value& v, std::uint64_t max, std::string_view kind) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, kind));
    return n;
  }
  if (v.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), kind));
  }
  return fail(fmt::format("invalid type: {}, expected {}", type_name(v), kind));
}

Result<std::uint64_t> Reader::as_u64(const Value& v, std::string_view what) {
  auto r = as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return fail(fmt::format("{} for `{}`", r.error(), what));
  return r;
}

Result<std::int64_t> Reader::as_i64(const Value& v, std::string_view what) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64 for `{}`", n, what));
    }
    return static_cast<std::int64_t>(n);
  }
  return fail(fmt::format("invalid type: {}, expected i64 for `{}`", type_name(v), what));
}

Result<std::string> Reader::as_string(const Value& v, std::string_view what) {
  if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", type_name(v), what));
  return v.get<std::string>();
}

template <class T>
std::optional<T> Reader::read_unsigned(std::string_view key, bool required, std::uint64_t max, std::string_view kind) {
  const Value* v = lookup(key, required);
  if (!v) return std::nullopt;
  auto r = as_unsigned(*v, max, kind);
  if (!r) {
    set_error(fmt::format("{} for `{}`", r.error(), key));
    return std::nullopt;
  }
  return static_cast<T>(*r);
}

std::optional<std::int64_t> Reader::read_i64(std::string_view key, bool required) {
  const Value* v = lookup(key, required);
  if (!v) return std::nullopt;
  auto r = as_i64(*v, key);
  if (!r) {
    set_error(r.error());
    return std::nullopt;
  }
  return *r;
}

std::optional<std::string> Reader::opt_string(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v) return std::nullopt;
  auto r = as_string(*v, key);
  if (!r) {
    set_error(r.error());
    return std::nullopt;
  }
  return *r;
}

std::optional<bool> Reader::opt_boolean(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    set_error(fmt::format("invalid type: {}, expected a boolean for `{}`", type_name(*v), key));
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<double> Reader::opt_f64(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    set_error(fmt::format("invalid type: {}, expected f64 for `{}`", type_name(*v), key));
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::uint8_t> Reader::opt_u8(std::string_view key) {
  return read_unsigned<std::uint8_t>(key, false, 0xFF, "u8");
}
std::optional<std::uint32_t> Reader::opt_u32(std::string_view key) {
  return read_unsigned<std::uint32_t>(key, false, 0xFFFFFFFFu, "u32");
}
std::optional<std::uint64_t> Reader::opt_u64(std::string_view key) {
  return read_unsigned<std::uint64_t>(key, false, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::optional<std::int64_t> Reader::opt_i64(std::string_view key) { return read_i64(key, false); }

const Value* Reader::opt_value(std::string_view key) { return lookup(key, false); }

std::optional<std::vector<std::string>> Reader::opt_strings(std::string_view key) {
  const Value* v = lookup(key, false);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    set_error(fmt::format("invalid type: {}, expected an array for `{}`", type_name(*v), key));
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    auto s = as_string(e, key);
    if (!s) {
      set_error(s.error());
      return std::nullopt;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {
template <class T>
T required(std::optional<T>&& v) {
  return v ? std::move(*v) : T{};
}
const Value& null_value() {
  static const Value v;
  return v;
}
}  // namespace

std::string Reader::string(std::string_view key) {
  if (!lookup_required_present(key)) return {};
  return required(opt_string(key));
}
bool Reader::boolean(std::string_view key) {
  if (!lookup_required_present(key)) return false;
  return required(opt_boolean(key));
}
std::uint8_t Reader::u8(std::string_view key) { return required(read_unsigned<std::uint8_t>(key, true, 0xFF, "u8")); }
std::uint32_t Reader::u32(std::string_view key) {
  return required(read_unsigned<std::uint32_t>(key, true, 0xFFFFFFFFu, "u32"));
}
std::uint64_t Reader::u64(std::string_view key) {
  return required(read_unsigned<std::uint64_t>(key, true, std::numeric_limits<std::uint64_t>::max(), "u64"));
}
std::int64_t Reader::i64(std::string_view key) { return required(read_i64(key, true)); }
double Reader::f64(std::string_view key) {
  if (!lookup_required_present(key)) return 0.0;
  return required(opt_f64(key));
}
const Value& Reader::value(std::string_view key) {
  const Value* v = lookup(key, true);
  return v ? *v : null_value();
}
const Value& Reader::object(std::string_view key) {
  const Value* v = lookup(key, true);
  if (v && !v->is_object()) {
    set_error(fmt::format("invalid type: {}, expected an object for `{}`", type_name(*v), key));
    return null_value();
  }
  return v ? *v : null_value();
}
const Value& Reader::array(std::string_view key) {
  const Value* v = lookup(key, true);
  if (v && !v->is_array()) {
    set_error(fmt::format("invalid type: {}, expected an array for `{}`", type_name(*v), key));
    return null_value();
  }
  return v ? *v : null_value();
}
std::vector<std::string> Reader::strings(std::string_view key) {
  if (!lookup_required_present(key)) return {};
  return required(opt_strings(key));
}

bool Reader::lookup_required_present(std::string_view key) { return lookup(key, true) != nullptr; }

Status Reader::finish() {
  if (!ok()) return fail(*error_);
  if (unknown_ != Unknown::keep) {
    for (auto it = node_->begin(); it != node_->end(); ++it) {
      if (std::find(known_.begin(), known_.end(), it.key()) != known_.end()) continue;
      if (unknown_ == Unknown::refuse) {
        set_error(fmt::format("unknown field `{}`", it.key()));
        return fail(*error_);
      }
    }
  }
  return {};
}

std::map<std::string, Value> Reader::unknown_members() const {
  std::map<std::string, Value> out;
  if (!node_->is_object()) return out;
  for (auto it = node_->begin(); it != node_->end(); ++it) {
    if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) out.emplace(it.key(), it.value());
  }
  return out;
}

}  // namespace kiv::json
