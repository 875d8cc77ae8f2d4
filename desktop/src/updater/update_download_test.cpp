// The download with its verification and staging, and the hand-over to the
// staged installer (through the fake starter), on the shared state.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "ports/fake/fake_image_starter.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/scoped_env.hpp"
#include "testing/test_dir.hpp"
#include "updater/install_location.hpp"
#include "updater/staging.hpp"
#include "updater/testing/update_fixture.hpp"
#include "updater/update_messages.hpp"
#include "updater/update_steps.hpp"

namespace kiv::updater {
namespace {

using testing::Connection;
using testing::http_response;
using testing::Request;

// Runs blocking tasks on a thread of their own.
void on_thread(std::function<void()> task) { std::thread(std::move(task)).join(); }

// Counts the direct entries of a folder. A count of zero in the temporary folder is how the tests
// prove that no staging leftovers remain.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Publishes a 300,000-byte installer and runs the steps on one `Updates`. The fake starter records
// what it was asked to start and can be told to fail.
class UpdateDownload : public ::testing::Test {
 protected:
  UpdateDownload() : world_(kiv::testing::fresh_test_dir()), installer_(testing::elf_bytes(300'000)) {
    release_ = world_.release_for(installer_);
    world_.publish(release_, installer_);
  }

  // Most steps need a release from a check. The assertions here end just this helper, so a failed
  // check still lets the calling test run on and fail there.
  void check_first() {
    auto s = check_update_manifest(updates_, world_.settings);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->phase, "available");
  }
  Result<UpdateStatus> download() { return download_update_installer(updates_, world_.settings, on_thread); }
  // The phase is fixed for the call. Idle is the default because a dictation in progress or
  // awaiting delivery would refuse the install.
  Status install(SessionPhase phase = SessionPhase::idle) {
    return install_staged_update(
        updates_, world_.settings, [phase] { return phase; }, starter_);
  }
  std::filesystem::path temp() const { return *world_.settings.temporary_folder; }

  // Runs a download and checks what a failed one must leave behind: the error in both the answer
  // and the status, the release still known so that a retry needs no new check, nothing staged,
  // the busy flag cleared and the temporary folder empty.
  void expect_download_fails(std::string_view message) {
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    const auto status = current_update_status(updates_);
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.error, std::string(message));
    EXPECT_EQ(status.version, "0.2.7");  // kept from the check
    EXPECT_TRUE(updates_.release);
    EXPECT_FALSE(updates_.staged);
    EXPECT_FALSE(updates_.busy);
    EXPECT_EQ(entries(temp()), 0u);
  }

  testing::UpdateWorld world_;
  std::vector<std::uint8_t> installer_;
  Release release_;
  Updates updates_;
  ports::FakeImageStarter starter_;
};

TEST_F(UpdateDownload, WithoutACheckNothingChanges) {
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先检查更新 / Check for updates first");
  // Compared with a fresh status: the refusal comes before the step begins, so not even the error
  // is recorded.
  EXPECT_EQ(current_update_status(updates_), UpdateStatus{});
  EXPECT_FALSE(updates_.busy);
}

TEST_F(UpdateDownload, ReceivesVerifiesAndStagesInAPrivateFolder) {
  check_first();
  auto status = download();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->phase, "ready");
  EXPECT_EQ(status->downloaded, installer_.size());
  EXPECT_EQ(status->total, installer_.size());
  ASSERT_TRUE(updates_.staged);
  const auto folder = updates_.staged->path();
  EXPECT_EQ(folder.parent_path(), temp());
  EXPECT_TRUE(folder.filename().string().starts_with("Kiv-update-"));
  // The prefix is followed by six more characters, which give each staging its own folder name.
  EXPECT_EQ(folder.filename().string().size(), std::string("Kiv-update-").size() + 6);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Read, write and search for the owner alone, so other users cannot reach the staged installer.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(folder / "Kiv-update.exe", std::ios::binary);
  std::vector<std::uint8_t> staged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(staged, installer_);

  // A second download deletes the first folder before it begins.
  auto again = download();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // One entry means the second download's folder is there and the first one's is gone.
  EXPECT_EQ(entries(temp()), 1u);

  // A new check deletes the staged folder too.
  const auto second = updates_.staged->path();
  check_first();
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(entries(temp()), 0u);
}

TEST_F(UpdateDownload, ScriptedServerFailures) {
  check_first();
  // It must also stay well under the 30-second pause of the "slow body" case, which relies on this
  // time-out to end the request.
  world_.settings.request_timeout = std::chrono::seconds(5);  // room for a loaded machine
  const std::string body(reinterpret_cast<const char*>(installer_.data()), installer_.size());
  struct Case {
    const char* what;
    testing::Script script;
    std::string message;
  };
  // The cases share one release and run without a new check in between, so each also shows that
  // the failure before it left the state fit for another attempt.
  const Case cases[] = {
      {"404", [](const Request&, Connection& c) { c.send(http_response(404, "")); },
       fmt::format("{}404)", "更新服务暂不可用 / Update service unavailable (HTTP ")},
      {"redirect elsewhere",
       [](const Request&, Connection& c) { c.send(http_response(301, "", "Location: https://cdn.test/a.exe\r\n")); },
       fmt::format("{}301)", "更新服务暂不可用 / Update service unavailable (HTTP ")},
      {"dropped", [](const Request&, Connection& c) { c.close(); },
       std::string("无法下载更新 / Could not download update")},
      {"one byte more announced", [&](const Request&, Connection& c) { c.send(http_response(200, body + "x")); },
       std::string("更新文件超过大小限制 / Update exceeds size limit")},
      {"one byte more sent",
       [&](const Request&, Connection& c) {
         // No length is announced, so the excess shows up only while the bytes arrive. The case
         // before it announces the excess in its header instead.
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + "x");
         c.close();
       },
       std::string("更新文件超过大小限制 / Update exceeds size limit")},
      {"one byte fewer", [&](const Request&, Connection& c) { c.send(http_response(200, body.substr(1))); },
       std::string("更新包校验失败，已停止 / Update installer verification failed")},
      {"truncated",
       [&](const Request&, Connection& c) {
         // Announces all 300,000 bytes but closes after 1,000, so the transfer ends short of its
         // own header. In contrast, "one byte fewer" is a complete transfer and fails later, at
         // verification.
         c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body.substr(0, 1000));
         c.close();
       },
       std::string("下载中断，请重试 / Download interrupted; please retry")},
      {"slow body",
       [&](const Request&, Connection& c) {
         c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body.substr(0, 1000));
         // Keeps the connection open without sending, so the client's 5-second time-out ends the
         // request and not a closed connection.
         c.pause(std::chrono::seconds(30));
       },
       std::string("下载中断，请重试 / Download interrupted; please retry")},
  };
  for (const auto& c : cases) {
    world_.serve(c.script);
    SCOPED_TRACE(c.what);
    expect_download_fails(c.message);
  }
}

// The download must refuse a bad address or a missing install record before it contacts the
// server.
TEST_F(UpdateDownload, ReleaseAddressAndInstalledCopyAreCheckedFirst) {
  check_first();
  {
    // The release belongs to the state shared by the steps, so the test takes the mutex to change
    // it even though no step is running.
    std::lock_guard lock(updates_.mutex);
    // A well-formed address on another host is refused as untrusted; the text below, which does
    // not parse, gets a different message.
    updates_.release->url = "https://mirror.test/downloads/windows/Kiv.exe";
  }
  expect_download_fails("Untrusted update download");
  {
    std::lock_guard lock(updates_.mutex);
    updates_.release->url = "not a url";
  }
  expect_download_fails("Invalid update URL");

  std::filesystem::remove(*world_.settings.install_record);
  expect_download_fails(
      "请使用已安装的 Kiv 更新；便携版请手动安装 / Use the installed Kiv; portable copies require manual installation");
  // The count is still one after three failed downloads, so none of them sent a request.
  EXPECT_TRUE(world_.server->requests().size() == 1);  // only the check reached the server
}

TEST_F(UpdateDownload, TheProgramsQuitStopsARunningDownload) {
  check_first();
  const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", installer_.size());
  world_.serve([head](const Request&, Connection& c) {
    c.send(head + "partial");
    // The body stays unfinished for up to five minutes, far longer than the test allows, so
    // finishing in time can only come from the stop request.
    c.pause(std::chrono::minutes(5));
  });
  std::thread quit([this] {
    // Quit once the download is under way.
    for (int i = 0; i < 3000 && current_update_status(updates_).downloaded == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    updates_.quit.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  expect_download_fails("下载中断，请重试 / Download interrupted; please retry");
  quit.join();
  // Far below the request's 180 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(UpdateDownload, StagingFailuresLeaveNoFolder) {
  // No room: the file size limit is lowered and the signal ignored, so the
  // write fails with EFBIG.
  auto staged = [&] {
    // The limit lasts as long as this object, so it is lifted when the lambda returns and does not
    // affect the calls that follow.
    const kiv::testing::FileSizeLimit limit(4096);
    return stage_update_installer(installer_, release_, world_.settings);
  }();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "Cannot write staged update");
  EXPECT_EQ(entries(temp()), 0u);

  auto settings = world_.settings;
  // A temporary folder that does not exist fails at creating the staging folder, before a file is
  // written.
  settings.temporary_folder = world_.dir / "missing";
  auto no_folder = stage_update_installer(installer_, release_, settings);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "无法准备更新目录 / Cannot prepare update directory");

  auto wrong = release_;
  // The bytes are intact but the release now claims 300,001, so staging refuses them. It verifies
  // for itself and does not rely on the download having done so.
  wrong.size += 1;
  auto unverified = stage_update_installer(installer_, wrong, world_.settings);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error(), "更新包校验失败，已停止 / Update installer verification failed");
  EXPECT_EQ(entries(temp()), 0u);
}

TEST_F(UpdateDownload, ALostStagingTaskIsReported) {
  check_first();
  // The runner drops its task, as a pool that is shutting down would. The download must then
  // report the interruption and not wait for a result that will never come.
  auto r = download_update_installer(updates_, world_.settings, [](std::function<void()>) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "更新准备中断 / Update preparation interrupted");
  EXPECT_EQ(current_update_status(updates_).phase, "failed");
}

TEST_F(UpdateDownload, HandOverStartsTheVerifiedBytesWithTheUpdateArguments) {
  check_first();
  ASSERT_TRUE(download());
  // Read before the install, because a successful hand-over empties `staged`.
  const auto folder = updates_.staged->path();
  auto s = install();
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(starter_.started.size(), 1u);
  const auto canonical = std::filesystem::canonical(world_.install_dir).string();
  // The program path comes first, then the switches, with the canonical install folder last.
  EXPECT_EQ(starter_.started[0],
            (std::vector<std::string>{(folder / "Kiv-update.exe").string(), "/UPDATE", "/P", "/R", "/D=" + canonical}));
  // The fake keeps the bytes it was given to start, so this compares what would run and not just
  // the path.
  EXPECT_EQ(starter_.started_bytes[0], installer_);
  const auto status = current_update_status(updates_);
  EXPECT_EQ(status.phase, "installing");
  EXPECT_EQ(status.error, std::nullopt);
  // The state lets go of the folder without deleting it: the installer still needs its file after
  // this program has gone.
  EXPECT_FALSE(updates_.staged);
  EXPECT_TRUE(std::filesystem::exists(folder / "Kiv-update.exe"));  // kept for the installer
  // A successful hand-over is final, so unlike the other steps it does not clear the busy flag
  // when it returns.
  EXPECT_TRUE(updates_.busy);
  EXPECT_TRUE(updates_.installing);
  // No further step begins before the program exits.
  auto again = check_update_manifest(updates_, world_.settings);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "更新操作正在进行 / Update already in progress");
}

TEST_F(UpdateDownload, HandOverRefusalsLeaveTheStatus) {
  auto nothing = install();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "请先下载更新 / Download the update first");
  check_first();
  ASSERT_TRUE(download());
  // The whole status is kept for comparison, so a refusal that altered any field would be noticed.
  const auto ready = current_update_status(updates_);
  // All the phases in which a dictation is still running or its text is not yet delivered. The
  // staged download must survive each refusal, which the install after the loop proves.
  for (auto phase : {SessionPhase::preparing, SessionPhase::listening, SessionPhase::processing,
                     SessionPhase::awaiting_correction, SessionPhase::ready, SessionPhase::delivering}) {
    auto s = install(phase);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "请先结束语音输入并处理待回填结果 / Finish voice input and pending insertion first");
    EXPECT_EQ(current_update_status(updates_), ready);
    EXPECT_FALSE(updates_.busy);
    EXPECT_FALSE(updates_.installing);
  }
  EXPECT_TRUE(starter_.started.empty());
  // After the delivery the same download installs.
  EXPECT_TRUE(install(SessionPhase::completed));
}

// Unlike a refusal, a failure after the hand-over has begun is recorded as "failed". It keeps the
// staged file and the release, so the same download can be tried again.
TEST_F(UpdateDownload, HandOverFailuresAreRecordedAndCanBeRetried) {
  check_first();
  ASSERT_TRUE(download());
  const auto file = updates_.staged->path() / "Kiv-update.exe";

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string_view message;
  };
  const auto original = installer_;
  // Removes the old file first, so the path names a newly created file and not the one that
  // staging wrote.
  auto write = [&](const std::vector<std::uint8_t>& bytes) {
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const Case cases[] = {
      {"same size, other bytes",
       [&] {
         auto other = original;
         // Inverts the last byte and leaves the size alone, so the content check has to catch it.
         other.back() ^= 0xFF;
         write(other);
       },
       [&] { write(original); }, "更新包校验失败，已停止 / Update installer verification failed"},
      {"a link to the installer",
       [&] {
         // The link leads to the untouched, correct installer, yet it is refused: the staged path
         // itself must be a regular file, whatever it points to.
         std::filesystem::rename(file, file.string() + ".real");
         std::filesystem::create_symlink(file.string() + ".real", file);
       },
       [&] {
         std::filesystem::remove(file);
         std::filesystem::rename(file.string() + ".real", file);
       },
       "Invalid staged installer"},
      {"a folder",
       [&] {
         std::filesystem::rename(file, file.string() + ".real");
         std::filesystem::create_directory(file);
       },
       [&] {
         std::filesystem::remove(file);
         std::filesystem::rename(file.string() + ".real", file);
       },
       "Invalid staged installer"},
      {"unreadable", [&] { starter_.seal_works = false; }, [&] { starter_.seal_works = true; },
       "Cannot read staged update"},
      {"no install record", [&] { std::filesystem::rename(*world_.settings.install_record, world_.dir / "record"); },
       [&] { std::filesystem::rename(world_.dir / "record", *world_.settings.install_record); },
       "请使用已安装的 Kiv 更新；便携版请手动安装 / Use the installed Kiv; portable copies require manual installation"},
      {"cannot start", [&] { starter_.start_works = false; }, [&] { starter_.start_works = true; },
       "无法启动安装程序，原版本保持 / Could not start installer; current version retained"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto s = install();
    // Undone before the checks, so the next case starts from an intact staged file, record and
    // starter.
    c.undo();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
    const auto status = current_update_status(updates_);
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.error, std::string(c.message));
    // The folder is kept on failure, in contrast to a failed download, which leaves nothing
    // staged.
    EXPECT_TRUE(updates_.staged);
    EXPECT_TRUE(updates_.release);
    EXPECT_FALSE(updates_.busy);
    EXPECT_FALSE(updates_.installing);
  }
  // After six failures the original download still installs, with no new check or transfer.
  EXPECT_TRUE(install());
}

// Tests how the installed copy is found: the record names a folder, and the program that is
// running must be the one in it.
class InstallLocation : public ::testing::Test {
 protected:
  InstallLocation() : world_(kiv::testing::fresh_test_dir()) {}
  // Writes a record whose location is exactly the given text, so a test can add quotes or name
  // another folder.
  void record_location(const std::string& value) {
    world_.write_record("[Desktop Entry]\nName=Kiv\nX-Kiv-InstallLocation=" + value + "\n");
  }
  testing::UpdateWorld world_;
};

TEST_F(InstallLocation, FindsTheInstalledCopyThatIsRunning) {
  const auto canonical = std::filesystem::canonical(world_.install_dir);
  auto found = resolve_install_location(world_.settings);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, canonical);
  // Two quotes before the path and one after it: the trimming takes any number at either end and
  // needs no matching pair.
  record_location("\"\"" + world_.install_dir.string() + "\"");  // surrounding quotes trimmed
  found = resolve_install_location(world_.settings);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, canonical);
}

TEST_F(InstallLocation, RefusesWhatIsNotThisInstalledCopy) {
  using World = testing::UpdateWorld;
  auto record_in = [](World& w, const std::string& value) {
    w.write_record("[Desktop Entry]\nName=Kiv\nX-Kiv-InstallLocation=" + value + "\n");
  };
  // Places a program outside the install folder while the record and the installed copy stay
  // valid, so the mismatch with the running program is the sole reason to refuse.
  auto portable = [](World& w) {
    std::filesystem::create_directories(w.dir / "Portable");
    std::ofstream(w.dir / "Portable" / "kiv") << "a copy";
    return w.dir / "Portable" / "kiv";
  };
  struct Case {
    const char* what;
    std::function<void(World&)> arrange;
    std::string_view message;
  };
  const Case cases[] = {
      {"no record", [](World& w) { std::filesystem::remove(*w.settings.install_record); },
       "请使用已安装的 Kiv 更新；便携版请手动安装 / Use the installed Kiv; portable copies require manual installation"},
      {"no group", [](World& w) { w.write_record("[Other]\nX-Kiv-InstallLocation=" + w.install_dir.string() + "\n"); },
       "请使用已安装的 Kiv 更新；便携版请手动安装 / Use the installed Kiv; portable copies require manual installation"},
      {"no key", [](World& w) { w.write_record("[Desktop Entry]\nName=Kiv\n"); }, "Cannot locate installed Kiv"},
      {"not UTF-8", [](World& w) { w.write_record("[Desktop Entry]\nX-Kiv-InstallLocation=/tmp/\xff\n"); },
       "Cannot locate installed Kiv"},
      {"a portable copy runs", [&](World& w) { w.settings.running_program = portable(w); },
       "请从当前用户已安装的 Kiv 更新 / Run the Kiv installed for the current user"},
      {"the running program is gone", [](World& w) { w.settings.running_program = w.dir / "gone"; },
       "Cannot resolve running Kiv"},
      {"no uninstaller", [](World& w) { std::filesystem::remove(w.install_dir / "uninstall"); },
       "请从当前用户已安装的 Kiv 更新 / Run the Kiv installed for the current user"},
      {"uninstaller is a link",
       [](World& w) {
         // The link leads to the real uninstaller, so a check that followed links would accept it.
         std::filesystem::rename(w.install_dir / "uninstall", w.dir / "uninstall");
         std::filesystem::create_symlink(w.dir / "uninstall", w.install_dir / "uninstall");
       },
       "请从当前用户已安装的 Kiv 更新 / Run the Kiv installed for the current user"},
      {"uninstaller is a folder",
       [](World& w) {
         std::filesystem::remove(w.install_dir / "uninstall");
         std::filesystem::create_directory(w.install_dir / "uninstall");
       },
       "请从当前用户已安装的 Kiv 更新 / Run the Kiv installed for the current user"},
      {"the folder is a link",
       [&](World& w) {
         // The link leads to the right folder with the right program inside. It is refused because
         // the recorded folder must not itself be a link.
         std::filesystem::create_directory_symlink(w.install_dir, w.dir / "Link");
         record_in(w, (w.dir / "Link").string());
       },
       "请从当前用户已安装的 Kiv 更新 / Run the Kiv installed for the current user"},
      {"no installed program",
       [](World& w) {
         // Moves the program out and runs it from there, so the running program still resolves and
         // the missing installed one is what fails.
         std::filesystem::rename(w.install_dir / "kiv", w.dir / "kiv");
         w.settings.running_program = w.dir / "kiv";
       },
       "Cannot resolve installed Kiv"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its world, so each gets a new one in a folder of its own, from case-0 to
    // case-10.
    World w(world_.dir / fmt::format("case-{}", n++));
    c.arrange(w);
    auto found = resolve_install_location(w.settings);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.message);
  }
}

TEST_F(InstallLocation, RecordPathFollowsTheDataHome) {
  auto settings = world_.settings;
  // The fixture sets an explicit record path, which would take precedence; clearing it makes the
  // path come from the environment.
  settings.install_record.reset();
  kiv::testing::ScopedEnv data_home("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(install_record_path(settings), "/data/home/applications/app.zenmar.windows.desktop");
  // A relative data home is ignored, as the base directory rules ask: the
  // home folder's default is used.
  kiv::testing::ScopedEnv home("HOME", "/users/kiv");
  for (const char* relative : {"data/home", "./data", ""}) {
    // Lives for one round and hides the absolute data home set above. If a relative value were
    // used after all, the result would not start with the home folder.
    kiv::testing::ScopedEnv relative_home("XDG_DATA_HOME", relative);
    EXPECT_EQ(install_record_path(settings), "/users/kiv/.local/share/applications/app.zenmar.windows.desktop")
        << relative;
  }
}

TEST(InstallFolderText, RefusesWhatTheInstallerCouldNotTakeAsOneWord) {
  // A space is accepted, although the folder later travels as a single argument.
  EXPECT_EQ(install_folder_text("/home/a b/Kiv").value(), "/home/a b/Kiv");
  // A quote, a line feed, a carriage return, a byte that is not UTF-8 and a NUL. The last string
  // is given its length, 9, because without it the text would end at the NUL and become the
  // acceptable "/home/a".
  for (std::string bad : {std::string("/home/a\"b"), std::string("/home/a\nb"), std::string("/home/a\rb"),
                          std::string("/home/\xff"), std::string("/home/a\0b", 9)}) {
    auto t = install_folder_text(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Unsupported installation path");
  }
}

}  // namespace
}  // namespace kiv::updater
