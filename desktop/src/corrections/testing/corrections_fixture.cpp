/*
 * Builds an application on fake ports and a real store, so that tests can send correction commands
 * through the dispatcher and wait for their answers. Background work from the app and the dialogs
 * becomes threads in one shared list, guarded by a mutex and joined in TearDown. The session hooks
 * only record that they were called. State, transfers, dialogs and links are handed to the app
 * before the commands are registered.
 */
#include "corrections/testing/corrections_fixture.hpp"

#include <fstream>
#include <future>
#include <sstream>

#include "context/configuration.hpp"
#include "context/session_links.hpp"
#include "corrections/correction_commands.hpp"
#include "corrections/correction_review.hpp"
#include "store/database.hpp"
#include "testing/test_dir.hpp"

namespace kiv::testing {

void CorrectionsFixture::SetUp() {
  dir_ = fresh_test_dir();
  app_ = std::make_unique<App>(
      shell_, build_application_context(), ArgumentList{"kiv"},
      [this](std::function<void()> task) {
        std::lock_guard lock(threads_mutex_);
        threads_.emplace_back(std::move(task));
      },
      fakes_.app_ports());
  std::filesystem::create_directories(dir_ / "state");
  auto db = open_store(dir_ / "state");
  ASSERT_TRUE(db) << db.error();
  state_ = std::make_shared<AppState>(std::move(*db));
  app_->manage(state_);
  transfers_ = std::make_shared<correction_io::Transfers>();
  app_->manage(transfers_);
  chooser_ = std::make_unique<correction_io::TransferFileChooser>(file_dialog_);
  dialogs_ = std::make_shared<correction_io::TransferDialogs>();
  // Stands where the platform would run the dialog: the request goes straight to the chooser,
  // which uses the scripted dialog.
  dialogs_->perform = [this](json::Value request) {
    return correction_io::perform_transfer_action(*chooser_, request);
  };
  dialogs_->run_blocking = [this](std::function<void()> task) {
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back(std::move(task));
    // True reports the task as started, so run_transfer_dialog goes on to wait for its answer.
    return true;
  };
  app_->manage(dialogs_);

  // The hooks share ownership of the recorder instead of pointing at the fixture.
  auto steps = steps_;
  auto links = std::make_shared<SessionLinks>();
  links->session_updated = [steps](App&, bool place) {
    std::lock_guard lock(steps->mutex);
    steps->steps.push_back(place ? "updated:place" : "updated");
  };
  links->session_shortcuts = [steps](App&, bool active) {
    std::lock_guard lock(steps->mutex);
    steps->steps.push_back(active ? "shortcuts:on" : "shortcuts:off");
  };
  links->finish_request = [steps](App&, std::uint64_t id, const json::Value&, const ResultRecord& result, bool) {
    std::lock_guard lock(steps->mutex);
    steps->steps.push_back("finish:" + std::to_string(id));
    steps->finished.push_back(result);
  };
  link_correction_review(*links);
  app_->manage(links);
  dispatcher_ = std::make_unique<CommandDispatcher>(*app_);
  register_correction_commands(*dispatcher_);
}

void CorrectionsFixture::TearDown() {
  // Released before the joins, so that a task still held in the scripted dialog can finish.
  file_dialog_.release();
  // A joined task may have started another, so this repeats until a pass finds no threads. The
  // list is swapped out because joining under the lock would block a task that wants to add to it.
  while (true) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

Database& CorrectionsFixture::db_unlocked() { return *state_->database.lock(); }

Result<json::Value> CorrectionsFixture::call(const std::string& name, json::Value args) {
  // Shared with the reply, so that an answer arriving after the 60-second wait still finds a live
  // promise.
  auto answer = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = answer->get_future();
  ports::Invocation inv{name, std::move(args), "main",
                        ports::Reply(name, [answer](Result<json::Value> r) { answer->set_value(std::move(r)); })};
  EXPECT_TRUE(dispatcher_->dispatch(std::move(inv))) << name;
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
  shell_.drain();
  return future.get();
}

std::filesystem::path CorrectionsFixture::write_file(const std::string& name, std::string_view bytes) {
  // The stream closes on return, so the bytes are written out before the caller uses the path.
  auto path = dir_ / name;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string CorrectionsFixture::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> CorrectionsFixture::files_starting_with(const std::string& prefix) {
  std::vector<std::string> out;
  // Looks only at the top level, folders included, and in no fixed order.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

}  // namespace kiv::testing
