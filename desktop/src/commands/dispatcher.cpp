/*
 * Takes a page's call from its name to its answer. dispatch finds the command's row, copies its
 * registered body out under the mutex, and then either answers at once or hands the work to a
 * background task; both paths meet in run_command. There the arguments are checked first, then the
 * calling window, and the body runs last, reading its arguments through the CommandCall accessors.
 * The mutex guards the map of bodies and is not held while a body runs, so a body may use the
 * dispatcher itself.
 */
#include "commands/dispatcher.hpp"

#include "context/services.hpp"

#include <fmt/format.h>

#include <limits>

namespace kiv {

namespace {

// value() returns a reference, so an absent key needs an object that outlives the call to refer
// to.
const json::Value kNull;

std::string type_reason(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::type_name(v), expected);
}

// Unsigned numbers also count as integers, hence the two separate tests. A signed value fits by
// its type; an unsigned one must not exceed the int64 maximum, so 9223372036854775807 passes and
// 9223372036854775808 is refused as an invalid value. A fraction or a string is an invalid type
// instead.
Status check_i64(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return {};
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
  }
  return fail(type_reason(v, "i64"));
}

Status check_u64(const json::Value& v) {
  if (v.is_number_unsigned()) return {};
  if (v.is_number_integer())
    return fail(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return fail(type_reason(v, "u64"));
}

// The word of a layout argument: a string, or the one key of an object
// whose value is null.
std::optional<std::string> layout_argument_word(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // The size is tested before begin() is dereferenced, so an empty object falls through to no
  // word. {"numbered": null} gives numbered; {"numbered": 1} gives nothing.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return std::nullopt;
}

// A confirmed correction: {"wrong", "correct"} (both strings; other members
// ignored) or ["wrong", "correct"].
Status check_pair(const json::Value& e) {
  if (e.is_array()) {
    if (e.size() != 2) return fail(fmt::format("invalid length {}, expected a pair of two strings", e.size()));
    for (const auto& part : e) {
      if (!part.is_string()) return fail(type_reason(part, "a string"));
    }
    return {};
  }
  if (!e.is_object()) return fail(type_reason(e, "a pair"));
  for (std::string_view key : {"wrong", "correct"}) {
    auto it = e.find(key);
    if (it == e.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(type_reason(*it, "a string"));
  }
  return {};
}

// Tests a value that is present against its kind and returns the bare reason; check_argument adds
// the key and command around it. Lists stop at the first bad element, and the reason describes
// that element without its index.
Status check_value(ParamKind kind, const json::Value& v) {
  switch (kind) {
    case ParamKind::boolean:
      if (!v.is_boolean()) return fail(type_reason(v, "a boolean"));
      return {};
    case ParamKind::int64: return check_i64(v);
    case ParamKind::uint64: return check_u64(v);
    case ParamKind::number:
      if (!v.is_number()) return fail(type_reason(v, "f64"));
      return {};
    case ParamKind::text:
      if (!v.is_string()) return fail(type_reason(v, "a string"));
      return {};
    case ParamKind::opt_text:
      if (!v.is_null() && !v.is_string()) return fail(type_reason(v, "a string or null"));
      return {};
    case ParamKind::opt_bool:
      if (!v.is_null() && !v.is_boolean()) return fail(type_reason(v, "a boolean or null"));
      return {};
    case ParamKind::opt_text_list:
      if (v.is_null()) return {};
      if (!v.is_array()) return fail(type_reason(v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_string()) return fail(type_reason(e, "a string"));
      }
      return {};
    case ParamKind::record:
      if (!v.is_object()) return fail(type_reason(v, "an object"));
      return {};
    case ParamKind::record_list:
      if (!v.is_array()) return fail(type_reason(v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_object()) return fail(type_reason(e, "an object"));
      }
      return {};
    case ParamKind::text_map:
      if (!v.is_object()) return fail(type_reason(v, "a map"));
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return fail(type_reason(e, "a string"));
      }
      return {};
    case ParamKind::uint64_list:
      if (!v.is_array()) return fail(type_reason(v, "a sequence"));
      for (const auto& e : v) {
        if (auto s = check_u64(e); !s) return s;
      }
      return {};
    case ParamKind::pair_list:
      if (!v.is_array()) return fail(type_reason(v, "a sequence"));
      for (const auto& e : v) {
        if (auto s = check_pair(e); !s) return s;
      }
      return {};
    case ParamKind::layout_word: {
      auto word = layout_argument_word(v);
      if (!word) return fail(type_reason(v, "a string or an object with one key"));
      if (*word != "paragraph" && *word != "numbered") {
        return fail(fmt::format("unknown variant `{}`, expected `paragraph` or `numbered`", *word));
      }
      return {};
    }
    // Both kinds take whatever is sent. They differ when the key is absent, which optional_kind
    // decides.
    case ParamKind::any: return {};
    case ParamKind::opt_any: return {};
    case ParamKind::app:
    case ParamKind::window:
    case ParamKind::app_state:
    case ParamKind::transfers:
    case ParamKind::updates: return {};  // supplied by the call, never read from the arguments
  }
  return {};
}

// Decides whether an absent key is acceptable. Null handling lives in check_value, so a new
// optional kind has to be added in both places.
bool optional_kind(ParamKind kind) {
  return kind == ParamKind::opt_text || kind == ParamKind::opt_bool || kind == ParamKind::opt_text_list ||
         kind == ParamKind::opt_any;
}

// Arguments that are not an object behave like an empty one: a required key is then reported as
// missing, and a command without required keys still passes.
const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> layout_word_of(const json::Value& value) {
  auto word = layout_argument_word(value);
  if (!word || (*word != "paragraph" && *word != "numbered")) return std::nullopt;
  return word;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Status check_argument(const CommandSpec& spec, const Param& param, const json::Value& args) {
  if (!is_json_param(param.kind)) return {};
  const json::Value* v = member(args, param.key);
  if (!v) {
    // An optional key that is absent ends here; one sent as null goes on to check_value, which
    // accepts null for these kinds.
    if (optional_kind(param.kind)) return {};
    return fail(
        invalid_args(param.key, spec.name, fmt::format("command {} missing required key {}", spec.name, param.key)));
  }
  if (auto s = check_value(param.kind, *v); !s) return fail(invalid_args(param.key, spec.name, s.error()));
  return {};
}

Status check_arguments(const CommandSpec& spec, const json::Value& args) {
  for (const auto& p : spec.params) {
    if (auto s = check_argument(spec, p, args); !s) return s;
  }
  return {};
}

// The label comparison is exact. For a main_else_false command, main is allowed and any other
// label gets a plain false, a successful answer rather than an error.
WindowVerdict window_verdict(const CommandSpec& spec, std::string_view window) {
  switch (spec.window) {
    case WindowRule::any: return WindowVerdict::allowed;
    case WindowRule::main_only:
    case WindowRule::input_fixture_main: return window == "main" ? WindowVerdict::allowed : WindowVerdict::refused;
    case WindowRule::main_else_false: return window == "main" ? WindowVerdict::allowed : WindowVerdict::answers_false;
    case WindowRule::voicebar_only:
    case WindowRule::overlay_voicebar: return window == "voicebar" ? WindowVerdict::allowed : WindowVerdict::refused;
  }
  return WindowVerdict::refused;
}

std::string_view window_refusal_text(const CommandSpec& spec) {
  switch (spec.window) {
    case WindowRule::main_only: return "Main window only";
    case WindowRule::voicebar_only: return "Voice bar only";
    case WindowRule::input_fixture_main: return "Input fixture mode is not enabled";
    case WindowRule::overlay_voicebar: return "Isolated voice overlay only";
    case WindowRule::any:
    case WindowRule::main_else_false: return "";
  }
  return "";
}

// The order settles which error a caller sees: a bad argument is reported even to a window that
// would be refused, and a refused window is told so even when no body is registered.
Result<json::Value> run_command(App& app, const CommandSpec& spec, const CommandBody& body, std::string window,
                                json::Value args) {
  if (auto s = check_arguments(spec, args); !s) return fail(s.error());
  switch (window_verdict(spec, window)) {
    case WindowVerdict::allowed: break;
    case WindowVerdict::answers_false: return json::Value(false);
    case WindowVerdict::refused: return fail(std::string(window_refusal_text(spec)));
  }
  // An empty function stands for a command with no registered body; calling it would throw
  // std::bad_function_call.
  if (!body) return fail(fmt::format("Command {} is not available in this build", spec.name));
  // The call lives on this stack frame, so a body that starts later work must copy what it needs
  // from it.
  CommandCall call{app, spec, std::move(window), std::move(args)};
  return body(call);
}

// A second registration under one name replaces the first, along with its choice of where to run.
// The name is checked before the lock is taken, since the table is constant.
Status CommandDispatcher::register_body(std::string_view name, CommandBody body, BodyRuns runs) {
  if (!find_command(name)) return fail(fmt::format("unknown command {}", name));
  std::lock_guard lock(mutex_);
  bodies_[std::string(name)] = Entry{std::move(body), runs};
  return {};
}

bool CommandDispatcher::has_body(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return bodies_.find(name) != bodies_.end();
}

// Returns a copy so that the lock is gone before the body runs and a later registration cannot
// change a call in progress. A name without an entry gives an empty body, which run_command turns
// into the not-available answer.
CommandDispatcher::Entry CommandDispatcher::entry_for(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(name);
  return it == bodies_.end() ? Entry{} : it->second;
}

bool CommandDispatcher::dispatch(ports::Invocation&& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  Entry entry = entry_for(spec->name);
  if (spec->mode == CommandMode::sync) {
    call.reply.answer(run_command(app_, *spec, entry.body, std::move(call.window), std::move(call.args)));
    return true;
  }
  // Holding the call through a shared pointer keeps run copyable even if the call is not, and
  // copies of run then refer to one reply.
  auto task = std::make_shared<ports::Invocation>(std::move(call));
  // The task captures this, so the dispatcher must outlive the tasks it starts; spec is a pointer
  // into the constant table and stays valid.
  auto run = [this, spec, body = std::move(entry.body), task] {
    task->reply.answer(run_command(app_, *spec, body, std::move(task->window), std::move(task->args)));
  };
  Services* services = entry.runs == BodyRuns::beside_workers ? app_.try_state<Services>() : nullptr;
  // run is passed without a move because post may decline it; the task then falls back to
  // app_.spawn, as it does when there are no services or no blocking pool.
  if (services && services->blocking && services->blocking->post(run)) return true;
  app_.spawn(std::move(run));
  return true;
}

// ---- CommandCall accessors ----

const json::Value& CommandCall::value(std::string_view key) const {
  const json::Value* v = member(args, key);
  return v ? *v : kNull;
}

bool CommandCall::boolean(std::string_view key) const {
  const auto& v = value(key);
  return v.is_boolean() && v.get<bool>();
}

std::int64_t CommandCall::int64(std::string_view key) const {
  const auto& v = value(key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

std::uint64_t CommandCall::uint64(std::string_view key) const {
  const auto& v = value(key);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

double CommandCall::number(std::string_view key) const {
  const auto& v = value(key);
  return v.is_number() ? v.get<double>() : 0.0;
}

std::string CommandCall::text(std::string_view key) const {
  const auto& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> CommandCall::opt_bool(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// Absent or null gives nullopt, while an empty array gives an empty list, so a body can tell no
// selection sent from an empty selection.
std::optional<std::vector<std::string>> CommandCall::opt_text_list(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Absent and empty both come back as an empty list here.
std::vector<std::uint64_t> CommandCall::uint64_list(std::string_view key) const {
  std::vector<std::uint64_t> out;
  const auto& v = value(key);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_number_unsigned()) out.push_back(e.get<std::uint64_t>());
  }
  return out;
}

std::map<std::string, std::string> CommandCall::text_map(std::string_view key) const {
  std::map<std::string, std::string> out;
  const auto& v = value(key);
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items()) {
    if (e.is_string()) out[k] = e.get<std::string>();
  }
  return out;
}

}  // namespace kiv
