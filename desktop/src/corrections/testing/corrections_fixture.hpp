#pragma once
// An application on the fake shell with a real store in the test's own
// folder, the shared states of the correction commands, a scripted file
// dialog, and recording stand-ins for the dictation's after-steps.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "context/app_state.hpp"
#include "corrections/transfer_dialog.hpp"
#include "corrections/transfers.hpp"
#include "ports/fake/fake_file_dialog.hpp"
#include "ports/fake/fake_shell.hpp"
#include "testing/fake_ports.hpp"

namespace kiv::testing {

// What the dictation's hooks were asked to do, in order.
struct SessionSteps {
  std::mutex mutex;
  std::vector<std::string> steps;  // "updated:place", "updated", "shortcuts:on|off", "finish:<id>"
  std::vector<ResultRecord> finished;
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

class CorrectionsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  AppState& state() { return *state_; }
  correction_io::Transfers& transfers() { return *transfers_; }
  correction_io::TransferDialogs& dialogs() { return *dialogs_; }
  Database& db_unlocked();  // for set-up and checks while no command runs

  // Runs a command through the dispatcher as the pages do; asynchronous
  // ones run on the task threads, whose answer is awaited.
  Result<json::Value> call(const std::string& name, json::Value args);

  // Writes a file into the test folder.
  std::filesystem::path write_file(const std::string& name, std::string_view bytes);
  std::string read_file(const std::filesystem::path& path);
  // The names in the test folder that start with `prefix`.
  std::vector<std::string> files_starting_with(const std::string& prefix);

  std::filesystem::path dir_;
  ports::FakeShell shell_;
  FakePorts fakes_;
  std::unique_ptr<App> app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<correction_io::Transfers> transfers_;
  std::shared_ptr<correction_io::TransferDialogs> dialogs_;
  ports::FakeFileDialog file_dialog_;
  std::unique_ptr<correction_io::TransferFileChooser> chooser_;
  std::shared_ptr<SessionSteps> steps_ = std::make_shared<SessionSteps>();
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace kiv::testing
