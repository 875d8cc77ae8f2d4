// Writes the base fixtures of the browser tests of the web UI: the shell's
// page bridge and content-security policy, and the records the program's own
// command bodies answer (bootstrap and snapshots), so the tests' stand-in for
// the native side answers exactly what the program would.
//   kiv-ui-fixtures <output folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/command_bodies.hpp"
#include "context/app.hpp"
#include "context/app_state.hpp"
#include "context/configuration.hpp"
#include "context/session_links.hpp"
#include "ports/fake/fake_shell.hpp"
#include "ports/linux/gtk_shell.hpp"
#include "store/results.hpp"
#include "testing/fake_ports.hpp"
#include "views/setup.hpp"

namespace fs = std::filesystem;

namespace {

// The answer is the stream's state after the text is inserted. A file that cannot be opened, for
// instance because its folder does not exist, leaves the stream failed and gives false.
bool write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when any later step fails and 0 once the last fixture
// is written.
int main(int argc, char** argv) {
  using namespace kiv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiv-ui-fixtures <output folder>\n");
    return 2;
  }
  fs::path out = argv[1];
  std::error_code ec;
  // Everything already in the output folder is deleted, so the argument must not name a folder
  // holding other content. Creating "state" creates the output folder with it.
  fs::remove_all(out, ec);
  fs::create_directories(out / "state", ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }

  ports::FakeShell shell;
  testing::FakePorts fakes;
  // The task runner handed to the app runs each task at once on the calling thread, so work given
  // to it is finished when the runner returns.
  App app(
      shell, build_application_context(),
      ArgumentList{"kiv", "--windows-smoke", "--smoke-test", (out / "state" / "report.json").string()},
      [](std::function<void()> task) { task(); }, fakes.app_ports());
  for (const auto& w : app.context().windows) (void)shell.create_window(w);
  if (auto s = setup_app(app, ShortcutStarter()); !s) {
    std::fprintf(stderr, "setup: %s\n", s.error().c_str());
    return 1;
  }
  app.manage(std::make_shared<SessionLinks>());
  CommandDispatcher dispatcher(app);
  register_command_bodies(dispatcher);

  // Runs one command with empty arguments as if the window "main" had called it. The reply
  // callback stores into the local `answer`, so the reply has to arrive by the time `drain`
  // returns. An empty outer optional means no reply came, a failed inner result means the command
  // refused; both are printed and become nullopt.
  auto call = [&](std::string name) -> std::optional<json::Value> {
    std::optional<Result<json::Value>> answer;
    ports::Invocation inv{name, json::Value::object(), "main",
                          ports::Reply(name, [&](Result<json::Value> r) { answer = r; })};
    dispatcher.dispatch(std::move(inv));
    shell.drain();
    if (!answer || !*answer) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), answer ? answer->error().c_str() : "no answer");
      return std::nullopt;
    }
    return **answer;
  };

  bool ok = write(out / "bridge.js", ports::bridge_script()) && write(out / "policy.txt", content_security_policy());

  // Must be taken before the block below fills the session, or the idle fixture would already show
  // the stored result.
  auto idle = call("snapshot");
  // A stored result waiting for delivery, as the home page and the bar see it.
  {
    auto& state = app.state<AppState>();
    ResultRecord record;
    // A constant rather than the clock, so this field does not change from run to run.
    record.created = 1'800'000'000;
    record.original = "check the process then review the error logs";
    record.text = "1. Check the process.\n2. Review the error logs.";
    record.delivery = "paste_sent";
    std::optional<ResultRecord> stored;
    {
      // The inner scope releases the database lock before the session lock is taken, so the two
      // are not held together here.
      auto db = state.database.lock();
      auto r = insert_result(*db, record);
      // The session is given the record that `insert_result` returned, not the one built above.
      if (r) stored = *r;
    }
    auto session = state.session.lock();
    session->session.id = 3;
    session->session.phase = SessionPhase::ready;
    session->result = stored;
  }
  auto ready = call("snapshot");
  auto bootstrap = call("bootstrap");
  // Tested only after all three calls, so one run prints the message of each command that failed.
  if (!idle || !ready || !bootstrap) return 1;
  ok = ok && write(out / "snapshot-idle.json", json::write_pretty(*idle)) &&
       write(out / "snapshot-ready.json", json::write_pretty(*ready)) &&
       write(out / "bootstrap.json", json::write_pretty(*bootstrap));
  if (!ok) {
    std::fprintf(stderr, "cannot write the fixtures into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
