#pragma once
// The single entry point of the pages' calls. It matches the name against the
// command table, reads the arguments in table order (answering the first
// failure as "invalid args `key` for command `name`: reason"), checks the
// calling window, and runs the command's body: synchronous commands on the
// calling (main) thread before dispatch returns, asynchronous ones as a task
// on the application's background runtime. Every handled call is answered
// exactly once.
//
// Bodies are registered by name during start-up:
//   dispatcher.register_body("snapshot", [](CommandCall& c) -> Result<json::Value> {
//     auto& st = c.app.state<AppState>(); ...
//   });
// A command of the table without a registered body answers
// "Command <name> is not available in this build".
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/shell.hpp"

namespace kiv {

// What a body receives. The JSON arguments it reads have already been checked
// against the table, so the accessors answer the checked values (an accessor
// for a key the table does not list for this command is a programming error
// and answers a default).
struct CommandCall {
  App& app;
  const CommandSpec& spec;
  std::string window;  // label of the calling window
  json::Value args;    // the argument object as sent

  bool boolean(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::uint64_t uint64(std::string_view key) const;
  double number(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  std::vector<std::uint64_t> uint64_list(std::string_view key) const;
  std::map<std::string, std::string> text_map(std::string_view key) const;
  // Records, lists of records and `any` values, as sent (null when absent).
  const json::Value& value(std::string_view key) const;
};

using CommandBody = std::function<Result<json::Value>(CommandCall&)>;

// Where an asynchronous body runs: on the four command workers, or, for a
// body that may wait long on an outside service (a model request), on the
// blocking pool beside them so it never holds a worker.
enum class BodyRuns { on_workers, beside_workers };

// The word of a layout argument: "paragraph" or "numbered" as a string, or
// as the one key of an object whose value is null; nothing otherwise.
std::optional<std::string> layout_word_of(const json::Value& value);

// "invalid args `key` for command `name`: reason"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Checks one JSON argument of a command; the error is the whole answer text.
Status check_argument(const CommandSpec& spec, const Param& param, const json::Value& args);
// Checks all JSON arguments in table order; answers the first failure.
Status check_arguments(const CommandSpec& spec, const json::Value& args);
// Whether the calling window may use a command.
enum class WindowVerdict { allowed, refused, answers_false };
WindowVerdict window_verdict(const CommandSpec& spec, std::string_view window);
// The refusal text of a command with a window restriction.
std::string_view window_refusal_text(const CommandSpec& spec);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(App& app) : app_(app) {}

  // Fails for a name that is not in the table.
  Status register_body(std::string_view name, CommandBody body, BodyRuns runs = BodyRuns::on_workers);
  bool has_body(std::string_view name) const;

  // True when the name is a command (the call is then answered, now or by
  // its task); false leaves the call unanswered for the shell's not-found.
  bool dispatch(ports::Invocation&& call);

 private:
  struct Entry {
    CommandBody body;
    BodyRuns runs = BodyRuns::on_workers;
  };
  Entry entry_for(std::string_view name) const;

  App& app_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> bodies_;
};

// Runs one call of a known command to its answer (reading, window check,
// body). Exposed for tests.
Result<json::Value> run_command(App& app, const CommandSpec& spec, const CommandBody& body, std::string window,
                                json::Value args);

}  // namespace kiv
