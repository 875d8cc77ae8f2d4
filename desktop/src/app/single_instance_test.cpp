/*
 * Checks how a later start of the program meets one that is already running.
 * InstanceGuard::acquire takes the lock of a folder, listen then accepts launches on a socket in
 * it, and hand_over_launch sends a launch there and waits for the answer. Launches reach the
 * fixture through a callback that stores them under a mutex, and the tests wait for them with a
 * time limit. Some tests speak to the socket directly, with a 4-byte size, the message and a
 * one-byte answer. One starts the built program as a second process, and the last group checks the
 * private runtime folder.
 */
#include "ports/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "context/fatal.hpp"
#include "testing/scoped_env.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace kiv {
namespace {

using ports::decode_launch;
using ports::encode_launch;
using ports::hand_over_launch;
using ports::InstanceGuard;
using ports::kMaxLaunchMessage;
using ports::LaunchRequest;
using ports::private_runtime_folder;

// The process id keeps test runs going on at the same time apart, and whatever an earlier run left
// under the name is removed first. The mode is set separately because create_directories follows
// the umask.
std::filesystem::path private_dir(const std::string& name) {
  auto dir = std::filesystem::path("/tmp") / ("kiv-si-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The address of the instance socket in `dir`.
sockaddr_un socket_address_in(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  // Copies the closing zero as well. The whole path has to fit sun_path, 108 bytes on Linux, so
  // test names that become folder names must stay short.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

TEST(LaunchMessage, RoundTripsArgumentsAndWorkingDirectory) {
  // An empty argument must survive between others. The last case has neither folder nor arguments
  // and still differs from the empty message, which is refused below.
  const LaunchRequest cases[] = {
      {"/home/u", {"/usr/bin/kiv"}},
      {"/tmp/a b", {"/usr/bin/kiv", "--autostart", "", "名字 with spaces"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto back = decode_launch(encode_launch(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  // The explicit length 5 keeps the zero inside the last message: "/" is terminated but "kiv" is
  // not.
  for (std::string bad : {std::string(), std::string("no terminator"), std::string("/\0kiv", 5)}) {
    auto refused = decode_launch(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "malformed launch message");
  }
}

// Each test gets a folder named after itself. The mutex guards launches, which the listener's
// callback fills while the test waits.
struct SingleInstanceConcurrent : ::testing::Test {
  std::filesystem::path dir = private_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<LaunchRequest> launches;
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The callback keeps a pointer to the fixture, so a guard that listens with it must end before
  // the fixture does. The guards are locals of the test bodies, which sees to that.
  std::function<void(LaunchRequest)> recorder() {
    return [this](LaunchRequest r) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(r));
      arrived.notify_all();
    };
  }
  // The condition is checked before waiting, so launches that arrived earlier count. The number is
  // the total since the test began, and after 10 seconds without reaching it the answer is false.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

TEST_F(SingleInstanceConcurrent, SecondLaunchHandsOverToTheFirst) {
  auto first = InstanceGuard::acquire(dir);
  // Two things can be missing: the result may be an error, or it may hold a null pointer.
  ASSERT_TRUE(first && *first);
  auto second = InstanceGuard::acquire(dir);
  // A lock held by another is no error: the call succeeds and hands back a null guard.
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);  // the lock is taken
  ASSERT_TRUE((*first)->listen(recorder()));
  LaunchRequest launch{"/work dir", {"/usr/bin/kiv", "--open", "ünï côdé"}};
  auto handed = hand_over_launch(dir, launch, std::chrono::seconds(5));
  ASSERT_TRUE(handed) << handed.error();
  // A good answer to the sender does not by itself show that the callback has stored the launch,
  // so the test waits before it reads the vector.
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(launches[0], launch);
  EXPECT_TRUE(hand_over_launch(dir, LaunchRequest{"/", {"kiv", "--autostart"}}, std::chrono::seconds(5)));
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(launches[1].args.back(), "--autostart");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &st), 0);
  // The mask 077 picks the rights of group and others, which must all be off.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Once the first instance ends, the next launch takes over, stale socket or not.
  first->reset();
  auto third = InstanceGuard::acquire(dir);
  ASSERT_TRUE(third && *third);
  ASSERT_TRUE((*third)->listen(recorder()));
  EXPECT_TRUE(hand_over_launch(dir, LaunchRequest{"/", {"kiv"}}, std::chrono::seconds(5)));
  // The count goes on across guards: two launches went to the first and this is the third.
  EXPECT_TRUE(wait_for(3));
}

TEST_F(SingleInstanceConcurrent, RefusesOversizedAndMalformedMessages) {
  auto first = InstanceGuard::acquire(dir);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*first)->listen(recorder()));
  // The filler alone has the limit's size, so the encoded message is over it by the 7 bytes around
  // the filler. The sender's error differs from the one for a refusal by the running instance.
  LaunchRequest huge{"/", {"kiv", std::string(kMaxLaunchMessage, 'x')}};
  auto refused = hand_over_launch(dir, huge, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the command line is too long to hand over");

  // A raw peer announcing more than the limit gets no hand-over.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = socket_address_in(dir);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Only the size is sent and no body follows, so the answer 0 must rest on the announced number
  // alone.
  std::uint32_t size = kMaxLaunchMessage + 1;
  ASSERT_EQ(::send(fd, &size, sizeof size, 0), static_cast<ssize_t>(sizeof size));
  char ack = 9;
  ASSERT_EQ(::recv(fd, &ack, 1, 0), 1);
  EXPECT_EQ(ack, 0);
  ::close(fd);

  // The listener still serves a proper launch afterwards.
  EXPECT_TRUE(hand_over_launch(dir, LaunchRequest{"/", {"kiv"}}, std::chrono::seconds(5)));
  ASSERT_TRUE(wait_for(1));
  // Neither the oversized launch nor the raw announcement was recorded.
  EXPECT_EQ(launches.size(), 1u);
}

// A complete, well-formed launch message of the limit's size is taken; one
// byte more is refused and recorded nowhere.
TEST_F(SingleInstanceConcurrent, TheSizeLimitHoldsForCompleteMessages) {
  auto first = InstanceGuard::acquire(dir);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*first)->listen(recorder()));
  // "/" NUL "kiv" NUL <filler> NUL: seven bytes besides the filler.
  auto launch_of_size = [](std::size_t size) { return LaunchRequest{"/", {"kiv", std::string(size - 7, 'x')}}; };
  auto send_raw = [this](const std::string& body) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = socket_address_in(dir);
    // The value 9 is neither answer, so it reports that no connection or no reply came about.
    char ack = 9;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      auto size = static_cast<std::uint32_t>(body.size());
      std::string message(reinterpret_cast<const char*>(&size), sizeof size);
      message += body;
      // A stream socket may take only part of a large message at a time, so the loop sends the
      // rest until all is gone.
      for (std::size_t done = 0; done < message.size();) {
        // Without MSG_NOSIGNAL a peer that hangs up early would end the test process with SIGPIPE.
        // After a failed send the answer is still read, as the peer may have refused before taking
        // the whole body.
        ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (::recv(fd, &ack, 1, 0) != 1) ack = 9;
    }
    ::close(fd);
    return ack;
  };
  const LaunchRequest over = launch_of_size(kMaxLaunchMessage + 1);
  ASSERT_EQ(encode_launch(over).size(), kMaxLaunchMessage + 1);
  // Decoding accepts the longer message, so the refusal that follows comes from the listener's
  // limit and not from the format.
  ASSERT_TRUE(decode_launch(encode_launch(over)));
  EXPECT_EQ(send_raw(encode_launch(over)), 0);
  const LaunchRequest at_limit = launch_of_size(kMaxLaunchMessage);
  ASSERT_EQ(encode_launch(at_limit).size(), kMaxLaunchMessage);
  EXPECT_EQ(send_raw(encode_launch(at_limit)), 1);
  ASSERT_TRUE(wait_for(1));
  EXPECT_TRUE(hand_over_launch(dir, LaunchRequest{"/", {"kiv", "last"}}, std::chrono::seconds(5)));
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mutex);
  // Had the oversized message been recorded, there would be three. The launch sent last also shows
  // that the listener went on serving.
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0], at_limit);
  EXPECT_EQ(launches[1].args.back(), "last");
}

// A stand-in for a running instance that takes one connection on the
// instance socket in `dir`, reads the start of the launch and answers with
// `answer` (a refusal is 0), or hangs up without an answer.
class StandInInstance {
 public:
  StandInInstance(const std::filesystem::path& dir, std::optional<char> answer) : path_(dir / "instance.sock") {
    server_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = socket_address_in(dir);
    // From listen on, the kernel queues connections, so a client may connect before the thread
    // reaches accept. When either call fails no thread starts, and the destructor leaves the
    // socket file alone.
    listening_ = ::bind(server_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(server_, 1) == 0;
    if (!listening_) return;
    thread_ = std::thread([this, answer] {
      int conn = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buffer[256];
      (void)::recv(conn, buffer, sizeof buffer, 0);
      // Without an answer the connection is just closed, which the other side reads as the end of
      // the stream.
      if (answer) (void)::send(conn, &*answer, 1, MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~StandInInstance() {
    ::shutdown(server_, SHUT_RDWR);  // ends an accept still waiting
    // The thread is joined before the descriptor is closed, otherwise it could still use a number
    // that the system has given to another file.
    if (thread_.joinable()) thread_.join();
    ::close(server_);
    // Closing does not delete the file that bind made, and a leftover would make the next bind to
    // this path fail.
    if (listening_) std::filesystem::remove(path_);
  }
  bool listening() const { return listening_; }

 private:
  std::filesystem::path path_;
  int server_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

// A running instance that answers with a refusal fails the hand-over.
TEST_F(SingleInstanceConcurrent, ARefusedLaunchIsAFailure) {
  Status handed;
  {
    StandInInstance refuser(dir, char{0});
    ASSERT_TRUE(refuser.listening());
    handed = hand_over_launch(dir, LaunchRequest{"/", {"kiv"}}, std::chrono::seconds(5));
  }
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "the running instance refused the launch");
}

// The program itself, started while another instance holds the lock but does
// not take the launch: it ends with the fatal exit code and says why, never
// with 0 as if its command line had been handed over.
TEST_F(SingleInstanceConcurrent, ALaunchTheRunningInstanceDoesNotTakeFailsTheProgram) {
  // The started program builds the same path from XDG_RUNTIME_DIR and its identifier, so the lock
  // taken here is the one it meets.
  const auto folder = dir / "app.zenmar.windows";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  auto running = InstanceGuard::acquire(folder);
  ASSERT_TRUE(running && *running);

  // The inherited entry of this name is skipped, so the program sees one value only. All strings
  // are in place before their pointers are taken, since a growing vector would move them.
  std::vector<std::string> env_text{"XDG_RUNTIME_DIR=" + dir.string()};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = std::string(KIV_BINARY_DIR) + "/desktop/kiv";
  const std::string log = (dir / "second.log").string();

  // A peer that hangs up counts as a refusal, just like the answer 0. In the last case the lock is
  // held but no socket exists, which gives a different message.
  struct Case {
    const char* name;
    bool listens;
    std::optional<char> answer;
    std::string failure;
  } cases[] = {
      {"refuses", true, char{0}, "the running instance refused the launch"},
      {"hangs up", true, std::nullopt, "the running instance refused the launch"},
      {"never listens", false, std::nullopt, "the running instance does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends with each round of the loop, which removes the socket file before the next case binds
    // the same path.
    std::optional<StandInInstance> stand_in;
    if (c.listens) {
      stand_in.emplace(folder, c.answer);
      ASSERT_TRUE(stand_in->listening());
    }
    std::vector<std::string> args{program, "--autostart"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the program's standard error to the log, emptied for each case so that the text
    // compared below belongs to this start alone.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report through errno.
    ASSERT_EQ(rc, 0) << program;

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    // With WNOHANG, waitpid answers 0 while the process still runs, so this polls every 20
    // milliseconds for at most 60 seconds.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A process that is still running is killed and then waited for, so neither it nor a zombie
    // outlives the test.
    if (ended != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the second launch did not end";
    }
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The exit code has a meaning only after a normal exit; an end by signal fails here and shows
    // the log.
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), kExitFatal) << said;
    // Compares the whole log, so any further line on standard error fails the test.
    EXPECT_EQ(said, "Kiv fatal error: Kiv startup failed: " + c.failure + "\n");
  }
}

// Takes the folder through three states: newly created with mode 0700, opened to others with 0755,
// and replaced by a symbolic link. The last two are refused with the same text, which names the
// expected path and not the target of the link.
TEST(PrivateRuntimeFolder, IsCreatedPrivateAndRefusedWhenShared) {
  auto base = private_dir("runtime");
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", base.string());
  const auto expected = base / "app.zenmar.windows";
  const std::string refusal = expected.string() + " is not a private folder of this user";
  auto folder = private_runtime_folder("app.zenmar.windows");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, expected);
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder->c_str(), 0755);
  auto shared = private_runtime_folder("app.zenmar.windows");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), refusal);
  // The real folder has to go before a link can take its name.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::filesystem::create_directory_symlink("/tmp", expected);
  auto linked = private_runtime_folder("app.zenmar.windows");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), refusal);
  std::filesystem::remove_all(base);
}

// A private folder of another user is not this user's runtime folder.
TEST(PrivateRuntimeFolder, AFolderOfAnotherUserIsRefused) {
  // Only root may change the owner of a folder, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  auto base = private_dir("foreign");
  const auto folder = base / "app.zenmar.windows";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Starts as an error of its own, so the last check would show "not asked" if the call never took
  // place.
  Result<std::filesystem::path> refused = fail("not asked");
  {
    testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", base.string());
    refused = private_runtime_folder("app.zenmar.windows");
  }
  // Cleans up before the assertions, because a failed ASSERT leaves the test at once and the
  // folder would stay behind.
  std::filesystem::remove_all(base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), folder.string() + " is not a private folder of this user");
}

}  // namespace
}  // namespace kiv
