// The four update commands as the pages call them, end to end: a check, a
// download and the hand-over to a stand-in installer that records how it
// was started.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/command_bodies.hpp"
#include "context/app_state.hpp"
#include "context/blocking_pool.hpp"
#include "context/configuration.hpp"
#include "context/services.hpp"
#include "ports/fake/fake_shell.hpp"
#include "ports/program_image.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"
#include "updater/testing/update_fixture.hpp"
#include "updater/update_messages.hpp"
#include "updater/updates.hpp"
#include "views/setup.hpp"

namespace kiv {
namespace {

using updater::Updates;
namespace msg = updater::msg;

// A file that cannot be opened gives an empty vector rather than an error, so callers check the
// size themselves.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a whole application on fake ports, with a real blocking pool and the system's image
// starter, so the hand-over launches an actual process. The tests hold the same `Updates` object
// as the commands and can look at its fields directly.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir();
    world_ = std::make_unique<updater::testing::UpdateWorld>(dir_ / "world");
    // The task runner handed to the application calls its task at once on the caller's thread, so
    // that work needs no waiting in the tests.
    app_ = std::make_unique<App>(
        shell_, build_application_context(),
        ArgumentList{"kiv", "--windows-smoke", "--smoke-test", (dir_ / "report.json").string()},
        [](std::function<void()> t) { t(); }, fakes_.app_ports());
    for (const auto& w : app_->context().windows) ASSERT_TRUE(shell_.create_window(w));
    auto s = setup_app(*app_, ShortcutStarter());
    ASSERT_TRUE(s) << s.error();
    auto services = std::make_shared<Services>();
    // Services holds a plain pointer to the pool. The pool is declared before the application, so
    // it is destroyed after it.
    services->blocking = &blocking_pool_;
    app_->manage(std::move(services));
    app_->manage(updates_);
    app_->manage(std::make_shared<updater::UpdaterSettings>(world_->settings));
    // The starter is returned by reference and is not ours to delete, hence the shared pointer
    // with a deleter that does nothing.
    app_->manage(std::shared_ptr<ports::ImageStarter>(&ports::system_image_starter(), [](ports::ImageStarter*) {}));
    dispatcher_ = std::make_unique<CommandDispatcher>(*app_);
    register_command_bodies(*dispatcher_);
  }

  // Dispatches one command with an empty argument object from the "main" window and hands back its
  // reply. The reply lands in a local, so it must come before this returns; a command that has not
  // answered after the drain is reported as "no answer".
  Result<json::Value> call(std::string name) {
    std::optional<Result<json::Value>> answer;
    ports::Invocation inv{name, json::Value::object(), "main",
                          ports::Reply(name, [&](Result<json::Value> r) { answer = std::move(r); })};
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv))) << name;
    // Runs what the command posted to the shell. After a successful install that includes the
    // exit, which is why the tests can read the exit code right after the call.
    shell_.drain();
    if (!answer) return fail("no answer");
    return *answer;
  }

  void set_dictation_phase(SessionPhase phase) { app_->state<AppState>().session.lock()->session.phase = phase; }

  std::filesystem::path dir_;
  BlockingPool blocking_pool_;
  std::unique_ptr<updater::testing::UpdateWorld> world_;
  std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
  ports::FakeShell shell_;
  testing::FakePorts fakes_;
  std::unique_ptr<App> app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(UpdateCommands, CheckDownloadAndHandOverToTheInstaller) {
  const auto installer = read_bytes(KIV_TEST_INSTALLER);
  // An unreadable installer would give zero bytes and make the later comparisons meaningless, so
  // the test stops here.
  ASSERT_GT(installer.size(), 64u);
  world_->publish(world_->release_for(installer), installer);

  auto status = call("update_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::write(*status), R"({"downloaded":0,"error":null,"notes":null,"phase":"","total":0,"version":null})");

  auto checked = call("check_update");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["phase"], "available");
  EXPECT_EQ((*checked)["version"], "0.2.7");
  EXPECT_EQ((*checked)["total"], installer.size());

  auto downloaded = call("download_update");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ((*downloaded)["phase"], "ready");
  EXPECT_EQ((*downloaded)["downloaded"], installer.size());
  // Taken before the hand-over, which releases the staged folder from the shared state.
  const auto staged = updates_->staged->path() / "Kiv-update.exe";

  // A dictation awaiting delivery holds the hand-over off; the same download
  // installs once it is delivered.
  set_dictation_phase(SessionPhase::ready);
  auto refused = call("install_update");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请先结束语音输入并处理待回填结果 / Finish voice input and pending insertion first");
  EXPECT_EQ((*call("update_status"))["phase"], "ready");
  // The refusal returned before the exit was posted, so no exit code is set.
  EXPECT_FALSE(shell_.exit_code);
  set_dictation_phase(SessionPhase::completed);

  auto installed = call("install_update");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(shell_.exit_code, 0);
  EXPECT_EQ((*call("update_status"))["phase"], "installing");
  // Both flags stay set after a successful hand-over, so no further step can begin while the
  // program is ending.
  EXPECT_TRUE(updates_->busy);
  EXPECT_TRUE(updates_->installing);
  EXPECT_TRUE(std::filesystem::exists(staged));

  // The installer ran from the verified bytes and wrote into the folder.
  const auto record = world_->install_dir / "installer-record.txt";
  // The installer is a separate process and writes its record in its own time, so the test polls
  // for up to 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(record));
  // The record lists the arguments in order, then the working directory, which is the test's own,
  // then that the process leads its own session. The install folder appears in canonical form.
  const std::string expected = "arg:" + staged.string() + "\narg:/UPDATE\narg:/P\narg:/R\narg:/D=" +
                               std::filesystem::canonical(world_->install_dir).string() +
                               "\ncwd:" + std::filesystem::current_path().string() + "\nown_session:1\n";
  const std::string text = read_text(record);
  EXPECT_TRUE(text.starts_with(expected)) << text;
  const std::string fds = text.substr(text.find("fds:") + 4);
  std::string others = fds;
  // Strips the three standard descriptors from the list. "0,1,2,\n" shrinks to "1,2,\n", then
  // "2,\n", then "\n"; a further open descriptor such as "7," would be left over and fail the
  // comparison.
  for (const char* standard : {"0,", "1,", "2,"}) {
    if (auto at = others.find(standard); at != std::string::npos) others.erase(at, 2);
  }
  EXPECT_EQ(others, "\n") << "descriptors the installer inherited: " << fds;
}

TEST_F(UpdateCommands, AStagedFileSwappedForOneOfTheSameSizeIsNotStarted) {
  const auto installer = read_bytes(KIV_TEST_INSTALLER);
  world_->publish(world_->release_for(installer), installer);
  ASSERT_TRUE(call("check_update"));
  ASSERT_TRUE(call("download_update"));
  const auto staged = updates_->staged->path() / "Kiv-update.exe";
  auto other = installer;
  // Flips bits in the middle byte only. The size still matches the release, so a size comparison
  // alone would not notice the swap.
  other[other.size() / 2] ^= 0x55;
  std::filesystem::remove(staged);
  std::ofstream(staged, std::ios::binary)
      .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  auto refused = call("install_update");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新包校验失败，已停止 / Update installer verification failed");
  EXPECT_FALSE(shell_.exit_code);
  auto status = call("update_status");
  EXPECT_EQ((*status)["phase"], "failed");
  EXPECT_EQ((*status)["error"], "更新包校验失败，已停止 / Update installer verification failed");
  // No record means the altered file never ran, which the error message alone would not prove.
  EXPECT_FALSE(std::filesystem::exists(world_->install_dir / "installer-record.txt"));
}

// A step that is refused for a missing precondition reports its error to the caller but leaves the
// shared status empty. That differs from a step that began and then failed, which records
// "failed".
TEST_F(UpdateCommands, RefusalsBeforeAStepBeginsAnswerWithoutChangingTheStatus) {
  auto download = call("download_update");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "请先检查更新 / Check for updates first");
  auto install = call("install_update");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "请先下载更新 / Download the update first");
  EXPECT_EQ((*call("update_status"))["phase"], "");
  // The workers are gone (the program is ending): the step never runs.
  blocking_pool_.join();
  // The joined pool refuses the task, so the answer is the interruption and not "Download the
  // update first", which the same call gave above.
  auto interrupted = call("install_update");
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), "更新安装中断 / Update installation interrupted");
}

}  // namespace
}  // namespace kiv
