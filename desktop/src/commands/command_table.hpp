#pragma once
// The 59 commands the pages may call: name, execution mode, parameters in
// reading order, and the window the command works for.
#include <initializer_list>
#include <span>
#include <string_view>

namespace kiv {

enum class CommandMode { sync, async };

enum class ParamKind {
  // Taken from the call or the application, never from the arguments.
  app,
  window,
  app_state,
  transfers,
  updates,
  // JSON arguments.
  boolean,
  int64,
  uint64,
  number,
  text,
  opt_text,
  opt_bool,
  opt_text_list,
  record,       // a JSON object, read by the body as its record
  record_list,  // a list of JSON objects
  pair_list,    // a list of {wrong, correct} objects or two-string arrays
  text_map,     // an object whose values are all strings
  uint64_list,
  layout_word,  // "paragraph" or "numbered"
  any,
  opt_any,
};

bool is_json_param(ParamKind kind);

struct Param {
  ParamKind kind;
  std::string_view key;  // empty for non-JSON parameters
};

enum class WindowRule {
  any,
  main_only,           // "Main window only"
  voicebar_only,       // "Voice bar only"
  main_else_false,     // other windows get false
  input_fixture_main,  // "Input fixture mode is not enabled"
  overlay_voicebar,    // "Isolated voice overlay only"
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::span<const Param> params;
  WindowRule window;
};

std::span<const CommandSpec> command_table();

// Exact, case-sensitive match; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

}  // namespace kiv
