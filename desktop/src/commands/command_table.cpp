/*
 * Holds the fixed list of commands as compile-time data and answers lookups on it. Small constant
 * parameter arrays come first, and the rows of kCommands point at them through spans, so several
 * commands can share one array. Callers find a row by name with find_command, then walk its
 * parameters, using is_json_param to tell those read from the JSON arguments from those supplied
 * by the call or application. Nothing here changes at run time, so reads need no lock.
 */
#include "commands/command_table.hpp"

#include <array>

namespace kiv {

namespace {

using K = ParamKind;
using M = CommandMode;
using W = WindowRule;

// These five kinds carry an empty key because is_json_param answers false for them, and argument
// checking then returns before looking at the key.
constexpr Param kApp{K::app, ""};
constexpr Param kWindow{K::window, ""};
constexpr Param kState{K::app_state, ""};
constexpr Param kTransfers{K::transfers, ""};
constexpr Param kUpdates{K::updates, ""};

constexpr std::array<Param, 0> pNone{};
constexpr std::array pApp{kApp};
constexpr std::array pState{kState};
constexpr std::array pWindow{kWindow};
constexpr std::array pUpdates{kUpdates};
constexpr std::array pAppState{kApp, kState};
// Order matters for the JSON entries: checking stops at the first bad one. With pSaveKey below, a
// call lacking both slot and base is told about slot.
constexpr std::array pSaveSettings{kState, Param{K::record, "settings"}};
constexpr std::array pSaveKey{Param{K::text, "slot"}, Param{K::text, "value"}, Param{K::text, "base"}};
// The key may be left out or sent as null, since opt_text accepts both; slot and config must be
// present.
constexpr std::array pConnection{Param{K::text, "slot"}, Param{K::record, "config"}, Param{K::opt_text, "key"}};
constexpr std::array pEnroll{kApp, Param{K::boolean, "consent"}, kState};
constexpr std::array pDismiss{kApp, kWindow, kState};
constexpr std::array pFeedback{kState, Param{K::int64, "id"}, Param{K::layout_word, "layout"},
                               Param{K::boolean, "remember"}};
constexpr std::array pProfileAction{kState, Param{K::text, "action"}, Param{K::opt_bool, "value"}};
constexpr std::array pShortcuts{kApp, Param{K::record, "shortcuts"}};
constexpr std::array pCapture{kApp, Param{K::boolean, "enabled"}};
constexpr std::array pKind{Param{K::text, "kind"}};
constexpr std::array pAppKind{kApp, Param{K::text, "kind"}};
constexpr std::array pAppKindState{kApp, Param{K::text, "kind"}, kState};
constexpr std::array pSetLogin{kWindow, Param{K::boolean, "enabled"}};
constexpr std::array pCopy{kState, Param{K::int64, "id"}};
// The three numbers are checked before the texts and pairs. The id may be negative, being int64,
// while sessionId and revision refuse negative values.
constexpr std::array pSaveCorrection{kApp,
                                     Param{K::int64, "id"},
                                     Param{K::uint64, "sessionId"},
                                     Param{K::uint64, "revision"},
                                     Param{K::text, "expectedText"},
                                     Param{K::text, "text"},
                                     Param{K::pair_list, "pairs"}};
constexpr std::array pSaveBook{kState, Param{K::record, "book"}, Param{K::uint64, "revision"}};
constexpr std::array pUndoBook{kState, Param{K::uint64, "revision"}};
constexpr std::array pCommitImport{kState, kTransfers, Param{K::uint64, "token"}, Param{K::text_map, "choices"}};
constexpr std::array pCancelImport{kTransfers, Param{K::uint64, "token"}};
constexpr std::array pExportCorrections{kApp, Param{K::opt_text_list, "selected"}};
constexpr std::array pResolvePrompt{kApp, Param{K::uint64, "sessionId"}, Param{K::uint64_list, "selected"}, kState};
constexpr std::array pFit{kWindow, Param{K::number, "height"}};
constexpr std::array pStage{Param{K::text, "stage"}};
constexpr std::array pWindowState{kWindow, kState};
constexpr std::array pChord{kApp, Param{K::text, "chord"}};
constexpr std::array pProbeInput{kWindow, Param{K::text, "action"}, Param{K::opt_any, "request"}};
// Here kind must be present but may hold any JSON value, null included, whereas the opt_any
// request above may also be absent.
constexpr std::array pOverlayEvent{kWindow, Param{K::number, "x"}, Param{K::number, "y"}, Param{K::any, "kind"}};

// The size is written out, so a 60th row fails to compile until it is raised. Too few rows would
// still compile: the remainder would be value-initialised with empty names, and find_command would
// match one for an empty name. The rows hold spans, not copies, so the arrays they refer to need
// static storage, as the ones above have. Row order is also part of what the tests compare.
constexpr std::array<CommandSpec, 59> kCommands{{
    {"cancel", M::sync, pApp, W::any},
    {"snapshot", M::sync, pState, W::any},
    {"bootstrap", M::sync, pState, W::any},
    {"save_settings", M::sync, pSaveSettings, W::any},
    {"save_key", M::sync, pSaveKey, W::any},
    {"key_status", M::sync, pNone, W::any},
    {"test_llm", M::async, pConnection, W::any},
    {"test_asr", M::async, pConnection, W::any},
    {"fetch_models", M::async, pConnection, W::any},
    {"trial_status", M::async, pNone, W::any},
    {"enroll_trial", M::async, pEnroll, W::any},
    {"test_trial", M::async, pState, W::any},
    {"check_update", M::async, pUpdates, W::any},
    {"download_update", M::async, pUpdates, W::any},
    {"install_update", M::async, pApp, W::any},
    {"update_status", M::sync, pUpdates, W::any},
    {"toggle_recording", M::async, pApp, W::any},
    {"toggle_translation", M::async, pApp, W::any},
    {"dismiss_answer", M::sync, pDismiss, W::voicebar_only},
    {"feedback", M::sync, pFeedback, W::any},
    {"profile_action", M::sync, pProfileAction, W::any},
    {"save_shortcuts", M::async, pShortcuts, W::any},
    {"shortcut_status", M::sync, pApp, W::any},
    {"shortcut_capture", M::sync, pCapture, W::any},
    {"permissions", M::async, pAppState, W::any},
    {"request_permission", M::async, pAppKind, W::any},
    {"repair_permission", M::async, pAppKindState, W::any},
    {"open_permission", M::sync, pKind, W::any},
    {"restart_for_permissions", M::sync, pApp, W::any},
    {"reveal_application", M::sync, pNone, W::any},
    {"login_startup_status", M::sync, pWindow, W::main_only},
    {"set_login_startup", M::sync, pSetLogin, W::main_only},
    {"open_startup_settings", M::sync, pWindow, W::main_only},
    {"copy_result", M::sync, pCopy, W::any},
    {"clear_history", M::sync, pAppState, W::any},
    {"save_result_correction", M::sync, pSaveCorrection, W::any},
    {"import_dictionary", M::async, pApp, W::any},
    {"export_dictionary", M::async, pAppState, W::any},
    {"save_correction_book", M::sync, pSaveBook, W::any},
    {"undo_correction_book", M::sync, pUndoBook, W::any},
    {"preview_correction_import", M::async, pApp, W::any},
    {"commit_correction_import", M::sync, pCommitImport, W::any},
    {"cancel_correction_import", M::sync, pCancelImport, W::any},
    {"export_corrections", M::async, pExportCorrections, W::any},
    {"resolve_correction_prompt", M::sync, pResolvePrompt, W::any},
    {"fit_voicebar", M::async, pFit, W::voicebar_only},
    {"drag_voicebar", M::async, pWindow, W::voicebar_only},
    {"report_frontend_state", M::sync, pStage, W::any},
    {"report_ui_ready", M::async, pWindowState, W::main_else_false},
    {"probe_capture", M::async, pChord, W::any},
    {"probe_selection", M::async, pApp, W::any},
    {"probe_composer", M::async, pApp, W::any},
    {"probe_corrections", M::async, pApp, W::any},
    {"probe_windows_input", M::async, pProbeInput, W::input_fixture_main},
    {"probe_voicebar", M::async, pApp, W::any},
    {"probe_input_feedback", M::async, pAppState, W::any},
    {"probe_overlay_event", M::async, pOverlayEvent, W::overlay_voicebar},
    {"probe_overlay", M::async, pAppState, W::any},
    {"probe_locked_target", M::async, pAppState, W::any},
}};

}  // namespace

// The switch lists the enumerators without a default, so a compiler that warns on unhandled ones
// can point here when a kind is added.
bool is_json_param(ParamKind kind) {
  switch (kind) {
    case K::app:
    case K::window:
    case K::app_state:
    case K::transfers:
    case K::updates: return false;
    case K::boolean:
    case K::int64:
    case K::uint64:
    case K::number:
    case K::text:
    case K::opt_text:
    case K::opt_bool:
    case K::opt_text_list:
    case K::record:
    case K::record_list:
    case K::pair_list:
    case K::text_map:
    case K::uint64_list:
    case K::layout_word:
    case K::any:
    case K::opt_any: return true;
  }
  // Reached only by a value outside the enumerators; it counts as JSON and so still gets a key
  // lookup.
  return true;
}

std::span<const CommandSpec> command_table() { return kCommands; }

// Compares names one row after another and returns the first match, so a duplicate row further
// down would be unreachable by name. The pointer leads into the constant table: it stays valid for
// the whole run and can be compared with the address of a row.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace kiv
