/*
 * Binds the correction commands to the functions that carry them out. register_correction_commands
 * adds three groups of bodies to the dispatcher it is given; a body runs later, on a call, and
 * takes its arguments and the shared state from the CommandCall, so the lambdas capture nothing.
 * Where an argument has a shape of its own (`book`, `pairs`, `layout`), it is parsed here first,
 * and a bad one is refused as invalid args before the application state is reached.
 */
#include "corrections/correction_commands.hpp"

#include "context/app_state.hpp"
#include "corrections/book_commands.hpp"
#include "corrections/correction_review.hpp"
#include "corrections/dictionary_file.hpp"
#include "corrections/exchange_transfer.hpp"
#include "corrections/layout_feedback.hpp"
#include "corrections/transfers.hpp"

namespace kiv {

namespace {

using correction_io::TransferDialogs;
using correction_io::Transfers;

void register_book_commands(CommandDispatcher& d) {
  (void)d.register_body("save_correction_book", [](CommandCall& c) -> Result<json::Value> {
    // The parser gives its own error text, which becomes the reason in the message. The parsers of
    // `pairs` and `layout` give just an empty optional, so those bodies supply a fixed reason.
    auto book = corrections::book_from_argument(c.value("book"));
    if (!book) return fail(invalid_args("book", c.spec.name, book.error()));
    return corrections::save_correction_book(c.app.state<AppState>(), std::move(*book), c.uint64("revision"));
  });
  (void)d.register_body("undo_correction_book", [](CommandCall& c) -> Result<json::Value> {
    return corrections::undo_correction_book(c.app.state<AppState>(), c.uint64("revision"));
  });
}

void register_review_commands(CommandDispatcher& d) {
  (void)d.register_body("resolve_correction_prompt", [](CommandCall& c) -> Result<json::Value> {
    // An empty `selected` is a valid choice: the text stays as it was and the session still
    // finishes.
    return resolve_correction_prompt(c.app, c.uint64("sessionId"), c.uint64_list("selected"));
  });
  (void)d.register_body("save_result_correction", [](CommandCall& c) -> Result<json::Value> {
    // An empty list parses to an optional that holds no pairs, so the check below refuses a wrong
    // shape and still lets a correction be saved without pairs.
    auto pairs = pairs_from_argument(c.value("pairs"));
    if (!pairs) return fail(invalid_args("pairs", c.spec.name, "expected a list of pairs"));
    return save_result_correction(c.app, c.int64("id"), c.uint64("sessionId"), c.uint64("revision"),
                                  c.text("expectedText"), c.text("text"), *pairs);
  });
  (void)d.register_body("feedback", [](CommandCall& c) -> Result<json::Value> {
    auto word = layout_word_of(c.value("layout"));
    // Either step can come back empty, for a value without a layout word or a word that names no
    // layout. Both cases share the one error below.
    auto layout = word ? parse_layout(*word) : std::nullopt;
    if (!layout) return fail(invalid_args("layout", c.spec.name, "expected `paragraph` or `numbered`"));
    return learn_from_feedback(c.app.state<AppState>(), c.int64("id"), *layout, c.boolean("remember"));
  });
  (void)d.register_body("profile_action", [](CommandCall& c) -> Result<json::Value> {
    return profile_action(c.app.state<AppState>(), c.text("action"), c.opt_bool("value"));
  });
}

// The four commands that wait for a file dialog run beside the command
// workers, so dialogs queued behind each other never hold them.
void register_transfer_commands(CommandDispatcher& d) {
  (void)d.register_body(
      "import_dictionary",
      [](CommandCall& c) -> Result<json::Value> {
        return correction_io::import_dictionary(c.app.state<AppState>(), c.app.state<TransferDialogs>());
      },
      BodyRuns::beside_workers);
  (void)d.register_body(
      "export_dictionary",
      [](CommandCall& c) -> Result<json::Value> {
        return correction_io::export_dictionary(c.app.state<AppState>(), c.app.state<TransferDialogs>());
      },
      BodyRuns::beside_workers);
  (void)d.register_body(
      "export_corrections",
      [](CommandCall& c) -> Result<json::Value> {
        return correction_io::write_corrections_export(c.app.state<AppState>(), c.app.state<TransferDialogs>(),
                                                       c.opt_text_list("selected"));
      },
      BodyRuns::beside_workers);
  (void)d.register_body(
      "preview_correction_import",
      [](CommandCall& c) -> Result<json::Value> {
        // Transfers is the state this body shares with the cancel and commit bodies, which come
        // back to an import by its `token`.
        return correction_io::preview_correction_import(c.app.state<AppState>(), c.app.state<Transfers>(),
                                                        c.app.state<TransferDialogs>());
      },
      BodyRuns::beside_workers);
  (void)d.register_body("cancel_correction_import", [](CommandCall& c) -> Result<json::Value> {
    // Cancel and commit use no TransferDialogs, so they are registered without beside_workers. The
    // answer is null whatever the token was, so a caller can't tell from it whether an import was
    // dropped.
    correction_io::cancel_correction_import(c.app.state<Transfers>(), c.uint64("token"));
    return json::Value(nullptr);
  });
  (void)d.register_body("commit_correction_import", [](CommandCall& c) -> Result<json::Value> {
    corrections::ImportChoices choices;
    // Keys are copied and values moved out, so the argument map must not be read again after this
    // loop.
    for (auto& [key, value] : c.text_map("choices")) choices.emplace(key, std::move(value));
    return correction_io::commit_correction_import(c.app.state<AppState>(), c.app.state<Transfers>(), c.uint64("token"),
                                                   choices);
  });
}

}  // namespace

void register_correction_commands(CommandDispatcher& dispatcher) {
  register_book_commands(dispatcher);
  register_review_commands(dispatcher);
  register_transfer_commands(dispatcher);
}

}  // namespace kiv
