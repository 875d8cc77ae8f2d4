// The 59 commands as the pages know them, written out: a renamed command, a
// changed mode, a dropped or renamed argument or a moved window rule fails
// here, whatever the table under test says.
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

// Spells a kind as the pinned rows below write it. The words are literals kept apart from the
// table, so a row that switches kind, say from uint64 to int64, yields a different word and the
// comparison fails. Note that app_state is written as state.
std::string kind_word(ParamKind kind) {
  switch (kind) {
    case ParamKind::app: return "app";
    case ParamKind::window: return "window";
    case ParamKind::app_state: return "state";
    case ParamKind::transfers: return "transfers";
    case ParamKind::updates: return "updates";
    case ParamKind::boolean: return "boolean";
    case ParamKind::int64: return "int64";
    case ParamKind::uint64: return "uint64";
    case ParamKind::number: return "number";
    case ParamKind::text: return "text";
    case ParamKind::opt_text: return "opt_text";
    case ParamKind::opt_bool: return "opt_bool";
    case ParamKind::opt_text_list: return "opt_text_list";
    case ParamKind::record: return "record";
    case ParamKind::record_list: return "record_list";
    case ParamKind::pair_list: return "pair_list";
    case ParamKind::text_map: return "text_map";
    case ParamKind::uint64_list: return "uint64_list";
    case ParamKind::layout_word: return "layout_word";
    case ParamKind::any: return "any";
    case ParamKind::opt_any: return "opt_any";
  }
  // A value outside the enumerators gives a word that no pinned row contains, so it shows up as a
  // mismatch.
  return "?";
}

// Does the same for window rules, using the enumerators' own names rather than the refusal texts,
// which are not compared here.
std::string window_word(WindowRule rule) {
  switch (rule) {
    case WindowRule::any: return "any";
    case WindowRule::main_only: return "main_only";
    case WindowRule::voicebar_only: return "voicebar_only";
    case WindowRule::main_else_false: return "main_else_false";
    case WindowRule::input_fixture_main: return "input_fixture_main";
    case WindowRule::overlay_voicebar: return "overlay_voicebar";
  }
  return "?";
}

// "state settings:record": the parameters in order, JSON ones with their key.
std::string params_line(const CommandSpec& spec) {
  // For save_settings the first parameter is app_state, giving state; the second is JSON, so a
  // space and settings:record follow. The result is state settings:record. A command without
  // parameters gives an empty line, as key_status expects.
  std::string out;
  for (const auto& p : spec.params) {
    if (!out.empty()) out += ' ';
    // The key appears only for JSON parameters, so a renamed argument changes the line, while a
    // key on a call-supplied parameter would leave no trace.
    out += is_json_param(p.kind) ? std::string(p.key) + ":" + kind_word(p.kind) : kind_word(p.kind);
  }
  return out;
}

// One expected row as plain text. Mode, parameters and window are kept as words instead of enum
// values, so a failed comparison prints something readable.
struct Pinned {
  const char* name;
  const char* mode;
  const char* params;
  const char* window;
};

// Rows stand in the same order as the table, because the test compares positions as well as
// contents. Adding a command means adding a row at the matching index in both lists.
constexpr Pinned kPinned[] = {
    {"cancel", "sync", "app", "any"},
    {"snapshot", "sync", "state", "any"},
    {"bootstrap", "sync", "state", "any"},
    {"save_settings", "sync", "state settings:record", "any"},
    {"save_key", "sync", "slot:text value:text base:text", "any"},
    {"key_status", "sync", "", "any"},
    {"test_llm", "async", "slot:text config:record key:opt_text", "any"},
    {"test_asr", "async", "slot:text config:record key:opt_text", "any"},
    {"fetch_models", "async", "slot:text config:record key:opt_text", "any"},
    {"trial_status", "async", "", "any"},
    {"enroll_trial", "async", "app consent:boolean state", "any"},
    {"test_trial", "async", "state", "any"},
    {"check_update", "async", "updates", "any"},
    {"download_update", "async", "updates", "any"},
    {"install_update", "async", "app", "any"},
    {"update_status", "sync", "updates", "any"},
    {"toggle_recording", "async", "app", "any"},
    {"toggle_translation", "async", "app", "any"},
    {"dismiss_answer", "sync", "app window state", "voicebar_only"},
    {"feedback", "sync", "state id:int64 layout:layout_word remember:boolean", "any"},
    {"profile_action", "sync", "state action:text value:opt_bool", "any"},
    {"save_shortcuts", "async", "app shortcuts:record", "any"},
    {"shortcut_status", "sync", "app", "any"},
    {"shortcut_capture", "sync", "app enabled:boolean", "any"},
    {"permissions", "async", "app state", "any"},
    {"request_permission", "async", "app kind:text", "any"},
    {"repair_permission", "async", "app kind:text state", "any"},
    {"open_permission", "sync", "kind:text", "any"},
    {"restart_for_permissions", "sync", "app", "any"},
    {"reveal_application", "sync", "", "any"},
    {"login_startup_status", "sync", "window", "main_only"},
    {"set_login_startup", "sync", "window enabled:boolean", "main_only"},
    {"open_startup_settings", "sync", "window", "main_only"},
    {"copy_result", "sync", "state id:int64", "any"},
    {"clear_history", "sync", "app state", "any"},
    {"save_result_correction", "sync",
     "app id:int64 sessionId:uint64 revision:uint64 expectedText:text text:text pairs:pair_list", "any"},
    {"import_dictionary", "async", "app", "any"},
    {"export_dictionary", "async", "app state", "any"},
    {"save_correction_book", "sync", "state book:record revision:uint64", "any"},
    {"undo_correction_book", "sync", "state revision:uint64", "any"},
    {"preview_correction_import", "async", "app", "any"},
    {"commit_correction_import", "sync", "state transfers token:uint64 choices:text_map", "any"},
    {"cancel_correction_import", "sync", "transfers token:uint64", "any"},
    {"export_corrections", "async", "app selected:opt_text_list", "any"},
    {"resolve_correction_prompt", "sync", "app sessionId:uint64 selected:uint64_list state", "any"},
    {"fit_voicebar", "async", "window height:number", "voicebar_only"},
    {"drag_voicebar", "async", "window", "voicebar_only"},
    {"report_frontend_state", "sync", "stage:text", "any"},
    {"report_ui_ready", "async", "window state", "main_else_false"},
    {"probe_capture", "async", "app chord:text", "any"},
    {"probe_selection", "async", "app", "any"},
    {"probe_composer", "async", "app", "any"},
    {"probe_corrections", "async", "app", "any"},
    {"probe_windows_input", "async", "window action:text request:opt_any", "input_fixture_main"},
    {"probe_voicebar", "async", "app", "any"},
    {"probe_input_feedback", "async", "app state", "any"},
    {"probe_overlay_event", "async", "window x:number y:number kind:any", "overlay_voicebar"},
    {"probe_overlay", "async", "app state", "any"},
    {"probe_locked_target", "async", "app state", "any"},
};

TEST(CommandTable, EveryCommandHasItsModeArgumentsAndWindow) {
  const auto table = command_table();
  // A fatal check, since the loop indexes the table by the pinned row's position and would run
  // past the end of a shorter table. It also catches a command added to the table alone.
  ASSERT_EQ(table.size(), std::size(kPinned));
  for (std::size_t i = 0; i < std::size(kPinned); ++i) {
    const Pinned& want = kPinned[i];
    const CommandSpec* spec = find_command(want.name);
    // Also fatal, because the lines below dereference the pointer.
    ASSERT_NE(spec, nullptr) << want.name;
    // find_command returns an address inside the table, so this compares positions. It also
    // exposes a duplicated name: the lookup yields the first of the two rows, whose address
    // differs from that of the second.
    EXPECT_EQ(spec, &table[i]) << want.name << " is out of its place";
    // One side is made a std::string so that the characters are compared; two const char pointers
    // would be compared by address.
    EXPECT_EQ(spec->mode == CommandMode::sync ? "sync" : "async", std::string(want.mode)) << want.name;
    EXPECT_EQ(params_line(*spec), want.params) << want.name;
    EXPECT_EQ(window_word(spec->window), want.window) << want.name;
  }
}

}  // namespace
}  // namespace kiv
