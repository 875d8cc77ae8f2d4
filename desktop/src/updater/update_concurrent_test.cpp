// Update steps against each other and against the status query while a
// transfer runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <semaphore>
#include <thread>

#include "ports/fake/fake_image_starter.hpp"
#include "testing/test_dir.hpp"
#include "updater/testing/update_fixture.hpp"
#include "updater/update_messages.hpp"
#include "updater/update_steps.hpp"

namespace kiv::updater {
namespace {

using testing::Connection;
using testing::Request;

// Joins the thread it starts, so the task has finished when this returns, yet it ran off the
// caller's thread as blocking work would.
void on_thread(std::function<void()> task) { std::thread(std::move(task)).join(); }

// Runs one step on a background thread and holds it at a known point through the scripted server,
// while the test thread tries other steps on the same `Updates`.
class UpdateConcurrent : public ::testing::Test {
 protected:
  // With zero permits the scripted server sends no part of the installer until a test releases
  // one.
  UpdateConcurrent() : permits_(0), world_(kiv::testing::fresh_test_dir()), installer_(testing::elf_bytes(400'000)) {
    world_.publish(world_.release_for(installer_), installer_);
  }

  // Serves the manifest at once and the installer in pieces, each after the
  // test lets it go.
  void serve_installer_in_pieces(std::size_t pieces) {
    const std::string manifest = world_.manifest_for(world_.release_for(installer_));
    const std::string body(reinterpret_cast<const char*>(installer_.data()), installer_.size());
    world_.serve([this, manifest, body, pieces](const Request& r, Connection& c) {
      if (r.path == "/windows/stable.json") {
        c.send(testing::http_response(200, manifest));
        return;
      }
      c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
      // Rounding up keeps the number of pieces from exceeding the request. For 400,000 bytes in 4
      // pieces, a piece is 100,001 bytes; the sends start at 0, 100,001, 200,002 and 300,003, and
      // the last one carries the remaining 99,997.
      const std::size_t piece = body.size() / pieces + 1;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        // Waits in short slices instead of blocking on the semaphore, so the script also notices
        // the server stopping. Without that, a test that ends with unreleased permits would leave
        // the script waiting.
        while (!permits_.try_acquire_for(std::chrono::milliseconds(50))) {
          if (!c.pause(std::chrono::milliseconds(0))) return;  // the server stops
        }
        c.send(std::string_view(body).substr(at, piece));
      }
    });
  }

  // Polls every 5 ms and gives up after 60 seconds, so a step that hangs fails the test instead of
  // stalling it.
  template <class Pred>
  bool wait_for(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Lets the server send one more piece; outlives the server.
  std::counting_semaphore<> permits_;
  testing::UpdateWorld world_;
  std::vector<std::uint8_t> installer_;
  Updates updates_;
  ports::FakeImageStarter starter_;
};

TEST_F(UpdateConcurrent, StatusFollowsTheDownloadAndOtherStepsAreRefused) {
  serve_installer_in_pieces(4);
  ASSERT_TRUE(check_update_manifest(updates_, world_.settings));
  auto download = std::async(std::launch::async,
                             [this] { return download_update_installer(updates_, world_.settings, on_thread); });
  // The other steps may start only once the download has claimed the state; earlier, one of them
  // could win and the download would be the one refused.
  ASSERT_TRUE(wait_for([&] { return current_update_status(updates_).phase == "downloading"; }));

  // While the transfer waits for its pieces, every other step is refused and
  // leaves the status alone.
  const auto before = current_update_status(updates_);
  auto check = check_update_manifest(updates_, world_.settings);
  auto again = download_update_installer(updates_, world_.settings, on_thread);
  auto install = install_staged_update(
      updates_, world_.settings, [] { return SessionPhase::idle; }, starter_);
  // The install is refused for the running step although nothing is staged yet, so the busy check
  // comes before the check for a download.
  for (const auto& error : {check.error(), again.error(), install.error()})
    EXPECT_EQ(error, "更新操作正在进行 / Update already in progress");
  // No permit has been released, so the byte count cannot have moved and the whole status can be
  // compared for equality.
  EXPECT_EQ(current_update_status(updates_), before);
  EXPECT_TRUE(updates_.busy);

  std::uint64_t seen = 0;
  for (int piece = 0; piece < 4; ++piece) {
    permits_.release();
    // After the last permit the transfer can finish at any moment, so the phase and the partial
    // count are no longer predictable and are not examined.
    if (piece == 3) break;
    // Waiting for growth past the previous count shows that progress is published during the
    // transfer, not just at its end.
    ASSERT_TRUE(wait_for([&] { return current_update_status(updates_).downloaded > seen; }));
    const auto status = current_update_status(updates_);
    EXPECT_EQ(status.phase, "downloading");
    EXPECT_LT(status.downloaded, installer_.size());
    seen = status.downloaded;
  }
  auto done = download.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->phase, "ready");
  EXPECT_EQ(current_update_status(updates_).downloaded, installer_.size());
  EXPECT_FALSE(updates_.busy);
}

TEST_F(UpdateConcurrent, ADownloadDuringACheckDoesNotDisturbIt) {
  std::promise<void> release_manifest;
  auto released = release_manifest.get_future().share();
  const std::string manifest = world_.manifest_for(world_.release_for(installer_));
  world_.serve([manifest, released](const Request&, Connection& c) {
    while (released.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (!c.pause(std::chrono::milliseconds(0))) return;  // the server stops
    }
    c.send(testing::http_response(200, manifest));
  });
  auto check = std::async(std::launch::async, [this] { return check_update_manifest(updates_, world_.settings); });
  // Once the request has reached the server, the check is surely under way and is held there until
  // the promise is fulfilled.
  ASSERT_TRUE(wait_for([&] { return world_.server->requests().size() == 1; }));
  EXPECT_EQ(current_update_status(updates_).phase, "checking");
  auto download = download_update_installer(updates_, world_.settings, on_thread);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "更新操作正在进行 / Update already in progress");
  release_manifest.set_value();
  auto checked = check.get();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->phase, "available");
  // The refused download must not leave its error in the status that the check goes on to publish.
  EXPECT_EQ(checked->error, std::nullopt);
}

TEST_F(UpdateConcurrent, QuitDuringADownloadEndsItPromptly) {
  serve_installer_in_pieces(4);
  ASSERT_TRUE(check_update_manifest(updates_, world_.settings));
  auto download = std::async(std::launch::async,
                             [this] { return download_update_installer(updates_, world_.settings, on_thread); });
  // One permit out of four: some bytes arrive and the transfer then stalls, so the stop request is
  // what ends it.
  permits_.release();
  ASSERT_TRUE(wait_for([&] { return current_update_status(updates_).downloaded > 0; }));
  updates_.quit.request_stop();
  auto r = download.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载中断，请重试 / Download interrupted; please retry");
  EXPECT_EQ(current_update_status(updates_).phase, "failed");
}

}  // namespace
}  // namespace kiv::updater
