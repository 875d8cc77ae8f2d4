// The transfer dialogs: which dialog each action shows, the checks of the
// answered path, one dialog at a time, and the commands' first step.
#include "corrections/transfer_dialog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "context/blocking_pool.hpp"
#include "context/configuration.hpp"
#include "context/services.hpp"
#include "corrections/correction_commands.hpp"
#include "corrections/testing/corrections_fixture.hpp"
#include "ports/fake/fake_file_dialog.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv::correction_io {
namespace {

using namespace std::chrono_literals;

// The table runs through all four combinations of the save and corrections flags, so a swapped
// pair shows up in one of its rows. The requests are then checked by flags alone, without an
// action name.
TEST(TransferDialog, EachActionShowsItsDialog) {
  struct Case {
    const char* action;
    bool save, corrections;
  };
  const Case cases[] = {{"dictionary_import", false, false},
                        {"dictionary_export", true, false},
                        {"corrections_import", false, true},
                        {"corrections_export", true, true}};
  for (const auto& c : cases) {
    auto a = transfer_action(c.action);
    ASSERT_TRUE(a) << c.action;
    EXPECT_EQ(a->save, c.save);
    EXPECT_EQ(a->corrections, c.corrections);
  }
  // Names match exactly: a capital letter, a trailing space, an unknown word and the empty name
  // each give no action instead of falling back to some dialog.
  for (const char* other : {"Dictionary_import", "corrections_export ", "copy", ""})
    EXPECT_FALSE(transfer_action(other));

  const auto dict_save = transfer_dialog_request(true, false);
  EXPECT_EQ(dict_save.kind, ports::FileDialogKind::save);
  EXPECT_EQ(dict_save.offered_name, "Kiv-dictionary.json");
  // Asserted, not just expected: filters[0] and filters[2] are indexed next, and a shorter list
  // would be read past its end.
  ASSERT_EQ(dict_save.filters.size(), 3u);
  EXPECT_EQ(dict_save.filters[0], (ports::FileFilter{"Dictionary (*.json;*.txt)", {"*.json", "*.txt"}}));
  EXPECT_EQ(dict_save.filters[2], (ports::FileFilter{"Text (*.txt)", {"*.txt"}}));
  const auto corrections_open = transfer_dialog_request(false, true);
  EXPECT_EQ(corrections_open.kind, ports::FileDialogKind::open);
  EXPECT_EQ(corrections_open.offered_name, "");
  EXPECT_EQ(corrections_open.filters, (std::vector<ports::FileFilter>{{"Personal corrections (*.json)", {"*.json"}}}));
  EXPECT_EQ(transfer_dialog_request(true, true).offered_name, "Kiv-personal-corrections.json");
}

TEST(TransferDialog, AnsweredPathsAreChecked) {
  ports::FakeFileDialog dialog;
  TransferFileChooser chooser(dialog);
  // The slash counts towards the limit: 1 + 32766 letters make exactly 32767 bytes, which is still
  // accepted. The third case appends one letter and must be refused at 32768.
  const std::string longest = "/" + std::string(kMaxDialogPathBytes - 1, 'a');
  struct Case {
    const char* what;
    // Run right before the chooser is called, so each case queues one answer and uses it up before
    // the next case.
    std::function<void()> script;
    Result<json::Value> expected;
  };
  const Case cases[] = {
      {"a path", [&] { dialog.answer_path("/home/u/词典.json"); }, json::Value{{"path", "/home/u/词典.json"}}},
      {"longest path", [&] { dialog.answer_path(longest); }, json::Value{{"path", longest}}},
      {"one byte longer", [&] { dialog.answer_path(longest + "a"); }, fail(std::string("文件路径过长"))},
      {"not UTF-8", [&] { dialog.answer_path("/tmp/\xFF.json"); }, fail(std::string("文件路径编码无效"))},
      {"cancelled", [&] { dialog.answer_cancel(); }, json::Value{{"cancelled", true}}},
      {"dialog error", [&] { dialog.answer_error(std::string(ports::kFileDialogFailed)); },
       fail(std::string(ports::kFileDialogFailed))},
  };
  for (const auto& c : cases) {
    c.script();
    auto got = chooser.choose_transfer_file(false, false);
    // Both sides must agree on success before either is dereferenced or asked for its error below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
  // The array holds a valid action name but is no object with an "action" key, so it must get the
  // unsupported answer and show no dialog.
  auto unsupported = perform_transfer_action(chooser, json::Value::array({"dictionary_import"}));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), ports::kUnsupportedPlatformAction);
  EXPECT_FALSE(perform_transfer_action(chooser, {{"action", "copy"}}));
}

// An empty optional and an error are different outcomes here: a cancel, a numeric path and a bare
// string all count as "no path chosen", while an error text passes through unchanged.
TEST(TransferDialog, TheFirstStepReadsOnlyAStringPath) {
  struct Case {
    const char* what;
    Result<json::Value> answer;
    Result<std::optional<std::string>> expected;
  };
  const Case cases[] = {
      {"path", json::Value{{"path", "/a.json"}}, std::optional<std::string>("/a.json")},
      {"cancelled", json::Value{{"cancelled", true}}, std::optional<std::string>()},
      {"path not text", json::Value{{"path", 5}}, std::optional<std::string>()},
      {"not an object", json::Value("/a.json"), std::optional<std::string>()},
      {"error text", fail(std::string("文件窗口不可用")), fail(std::string("文件窗口不可用"))},
  };
  for (const auto& c : cases) {
    TransferDialogs dialogs;
    dialogs.perform = [&](json::Value request) {
      // EXPECT is needed in this lambda because a fatal ASSERT returns without a value and does
      // not compile in a function that returns one.
      EXPECT_EQ(request, (json::Value{{"action", "dictionary_export"}}));
      return c.answer;
    };
    // The task runs inside the call itself, so its answer is already there when run_blocking
    // returns and the test needs no thread.
    dialogs.run_blocking = [](std::function<void()> task) {
      task();
      return true;
    };
    auto got = run_transfer_dialog(dialogs, "dictionary_export", "interrupted");
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
}

// Three ways to get no answer, each ending in the text the caller passed in: the task throws, the
// pool refuses it, or the pool accepts it and destroys it without running it.
TEST(TransferDialog, ATaskThatDoesNotFinishAnswersTheCommandsOwnText) {
  TransferDialogs dialogs;
  // Nothing in the run_blocking below catches this exception, so the code under test has to turn
  // it into the failure text before it reaches the test.
  dialogs.perform = [](json::Value) -> Result<json::Value> { throw std::runtime_error("ended abnormally"); };
  dialogs.run_blocking = [](std::function<void()> task) {
    task();
    return true;
  };
  auto thrown = run_transfer_dialog(dialogs, "corrections_import", "文件选择中断 / File selection interrupted");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "文件选择中断 / File selection interrupted");

  dialogs.run_blocking = [](std::function<void()>) { return false; };
  auto refused = run_transfer_dialog(dialogs, "corrections_export", "文件选择中断");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "文件选择中断");

  // The pool reports success but never runs the task. The waiting side sees neither an answer nor
  // a refusal, so only the destruction of the task can end its wait.
  dialogs.run_blocking = [](std::function<void()> task) {
    auto dropped = std::move(task);  // destroyed unrun
    return true;
  };
  auto dropped = run_transfer_dialog(dialogs, "dictionary_import", "文件选择失败");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "文件选择失败");
}

TEST(TransferDialogConcurrent, ASecondDialogWaitsForTheFirst) {
  ports::FakeFileDialog dialog;
  TransferFileChooser chooser(dialog);
  dialog.hold();
  // Both answers are queued before a thread starts and are told apart by path: the first dialog
  // must take "/first.json" and the second "/second.json".
  dialog.answer_path("/first.json");
  dialog.answer_path("/second.json");
  Result<json::Value> first = json::Value(), second = json::Value();
  std::thread a([&] { first = chooser.choose_transfer_file(false, true); });
  // The second thread starts only once the first request has reached the dialog; otherwise either
  // thread could be first and the paths below could swap.
  ASSERT_TRUE(dialog.wait_requests(1, 30s));
  std::thread b([&] { second = chooser.choose_transfer_file(true, false); });
  // The second caller waits in the dialog lock, not in a second dialog.
  EXPECT_FALSE(dialog.wait_requests(2, 300ms));
  dialog.release();
  // The threads write `first` and `second` without a lock, so both must be joined before the
  // results are read.
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["path"], "/first.json");
  EXPECT_EQ((*second)["path"], "/second.json");
  ASSERT_EQ(dialog.requests().size(), 2u);
  // The second thread asked for a save dialog, so the kind of the second recorded request confirms
  // the order in which the dialogs were shown.
  EXPECT_EQ(dialog.requests()[1].kind, ports::FileDialogKind::save);
}

// The command workers never run in this fixture's dispatcher queue: the
// transfer commands finish on the blocking pool all the same.
class TransferCommandsConcurrent : public testing::CorrectionsFixture {};

TEST_F(TransferCommandsConcurrent, QueuedDialogsDoNotHoldTheCommandWorkers) {
  App app(
      shell_, build_application_context(), ArgumentList{"kiv"},
      [](std::function<void()>) { ADD_FAILURE() << "a transfer command ran on the command workers"; },
      fakes_.app_ports());
  app.manage(state_);
  app.manage(transfers_);
  app.manage(dialogs_);
  BlockingPool pool;
  auto services = std::make_shared<Services>();
  // Services holds a bare pointer, so the pool must stay alive as long as commands may use it.
  services->blocking = &pool;
  app.manage(services);
  CommandDispatcher dispatcher(app);
  register_correction_commands(dispatcher);
  file_dialog_.hold();
  std::vector<std::shared_ptr<std::promise<Result<json::Value>>>> answers;
  for (int i = 0; i < 6; ++i) {
    // Owned by both the list and the reply: the answer arrives on another thread after this round
    // of the loop has ended.
    auto p = std::make_shared<std::promise<Result<json::Value>>>();
    answers.push_back(p);
    ports::Invocation inv{
        "export_dictionary", json::Value::object(), "main",
        ports::Reply("export_dictionary", [p](Result<json::Value> r) { p->set_value(std::move(r)); })};
    // The dialog is still held, so a dispatch that waited for its answer would block the first
    // round and release() would never be reached.
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
  }
  // One request is enough to wait for: the dialogs show one at a time, so the other commands queue
  // behind the held one.
  ASSERT_TRUE(file_dialog_.wait_requests(1, 30s));
  file_dialog_.release();
  for (auto& p : answers) {
    auto f = p->get_future();
    // The wait is bounded so that a stuck command fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json::Value{{"cancelled", true}}));
  }
  // Six commands must give six dialogs: queued requests are neither merged nor dropped.
  EXPECT_EQ(file_dialog_.requests().size(), 6u);
}

}  // namespace
}  // namespace kiv::correction_io
