/*
 * Lets one process per folder hold a lock and receives the launches of later ones over a Unix
 * socket. acquire() takes the lock, and listen() starts a thread whose serve() loop accepts
 * messages; hand_over_launch() is the sending side, for a process that did not get the lock. A
 * message is a 4-byte length in host byte order and the body from encode_launch(), answered by one
 * byte, 1 for accepted. The lock decides who may replace the socket file, so it is held from
 * before the bind until after the unlink.
 */
#include "ports/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace kiv::ports {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

// Reads errno, so it has to run before another call can change it.
std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

Result<sockaddr_un> socket_address(const std::filesystem::path& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / kSocketName).string();
  // The equal case is refused too, because the terminating NUL copied below needs a byte of its
  // own.
  if (path.size() >= sizeof(addr.sun_path)) return fail("instance socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the full size arrived. A timeout set by set_timeouts()
    // shows up as -1 and also ends the read.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Each part ends with a NUL, the folder first. "/a" with the arguments "x" and "" gives 3 + 2 + 1
// = 6 bytes, so empty arguments survive.
std::string encode_launch(const LaunchRequest& launch) {
  std::string out = launch.cwd;
  out.push_back('\0');
  for (const auto& a : launch.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Result<LaunchRequest> decode_launch(std::string_view bytes) {
  // The final NUL guarantees that each find() below succeeds. For the 6 bytes of "/a", "x" and "",
  // start goes 0, 3, 5, 6 and the loop ends.
  if (bytes.empty() || bytes.back() != '\0') return fail("malformed launch message");
  LaunchRequest out;
  std::size_t start = 0;
  bool first = true;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    std::string part(bytes.substr(start, end - start));
    if (first) {
      out.cwd = std::move(part);
      first = false;
    } else {
      out.args.push_back(std::move(part));
    }
    start = end + 1;
  }
  return out;
}

Result<std::filesystem::path> private_runtime_folder(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && *runtime
                                     ? std::filesystem::path(runtime) / identifier
                                     : std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, getuid());
  // An existing folder is accepted here and judged by the checks that follow.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("cannot create " + folder.string()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // test. A mode of 0750 fails too, as 0750 & 077 leaves 050.
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error("cannot inspect " + folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return folder;
}

InstanceGuard::InstanceGuard(std::filesystem::path folder, int lock_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd) {}

InstanceGuard::~InstanceGuard() {
  // The order matters: shutdown wakes the blocked accept, the join ends all use of the descriptor,
  // and then it is closed. The lock goes last, so a successor cannot bind a new socket that this
  // unlink would remove. As the join waits for serve(), the guard must not be destroyed from
  // within on_launch.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink((folder_ / kSocketName).c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const std::filesystem::path& folder) {
  // The lock belongs to the open file, so close-on-exec keeps a started program from inheriting it
  // and holding it on. The kernel drops it when the process dies; the file itself may stay.
  int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error("cannot open the instance lock"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // A null guard in a successful result means another instance holds the lock.
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceGuard>();
    errno = err;
    return fail(os_error("cannot lock the instance lock"));
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, fd));
}

Status InstanceGuard::listen(std::function<void(LaunchRequest)> on_launch) {
  auto addr = socket_address(folder_);
  if (!addr) return fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error("cannot create the instance socket"));
  ::unlink(addr->sun_path);  // a stale socket of an instance that died
  // bind creates the socket file with permissions cut by the umask, so group and others get none.
  // The umask belongs to the whole process and is put back straight after.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    auto err = os_error("cannot listen on the instance socket");
    ::close(fd);
    return fail(err);
  }
  // These members are set before the thread starts, because serve() reads them without a lock.
  listen_fd_ = fd;
  on_launch_ = std::move(on_launch);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void InstanceGuard::serve() {
  while (!stopping_) {
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Connections are served one at a time, so a silent peer must not hold up the next.
    set_timeouts(conn, 2);
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
    std::uint32_t size = 0;
    std::string body;
    // The length is checked before body is resized, which bounds the memory a message can claim.
    bool ok = same_user && read_all(conn, reinterpret_cast<char*>(&size), sizeof size) && size > 0 &&
              size <= kMaxLaunchMessage;
    if (ok) {
      body.resize(size);
      ok = read_all(conn, body.data(), size);
    }
    Result<LaunchRequest> launch = ok ? decode_launch(body) : fail("refused");
    // Answered before on_launch_ runs, so the sender does not wait for the callback; 1 means the
    // message was well formed, not that the launch is finished.
    char ack = launch ? 1 : 0;
    (void)write_all(conn, &ack, 1);
    ::close(conn);
    if (launch && on_launch_) on_launch_(std::move(*launch));
  }
}

Status hand_over_launch(const std::filesystem::path& folder, const LaunchRequest& launch,
                        std::chrono::milliseconds patience) {
  std::string body = encode_launch(launch);
  if (body.size() > kMaxLaunchMessage) return fail("the command line is too long to hand over");
  auto addr = socket_address(folder);
  if (!addr) return fail(addr.error());
  // Limits the attempts to connect, not the exchange that follows. Even zero patience gives one
  // attempt; 100 ms gives about six.
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error("cannot create a socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      set_timeouts(fd, 5);
      auto size = static_cast<std::uint32_t>(body.size());
      char ack = 0;
      bool ok = write_all(fd, reinterpret_cast<const char*>(&size), sizeof size) &&
                write_all(fd, body.data(), body.size()) && read_all(fd, &ack, 1) && ack == 1;
      ::close(fd);
      if (ok) return {};
      // A failure after connecting is final. Sending again could deliver the same launch twice if
      // just the answer was lost.
      return fail("the running instance refused the launch");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return fail("the running instance does not answer");
    // The running instance holds the lock but may not listen yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kiv::ports
