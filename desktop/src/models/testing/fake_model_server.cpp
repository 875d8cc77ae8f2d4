/*
 * A small HTTP/1.1 server on the loopback address that tests script with answers, including slow,
 * broken and endless ones. One thread accepts connections and starts a thread for each, which
 * reads one request, records it, takes the next scripted answer for its path and plays it. One
 * mutex guards scripts, records, open sockets and the stop flag, and a condition variable wakes
 * tests that wait for requests or closed connections. The destructor stops and joins all threads.
 * Optional TLS uses a certificate made at start and written to a temporary file.
 */
#include "models/testing/fake_model_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "core/base/json.hpp"

namespace kiv::testing {

namespace {

// An upper bound for waits that normally end at once. Reaching it means the awaited event did not
// come, and the wait returns false.
constexpr auto kGenerousDeadline = std::chrono::seconds(60);

// Changes ASCII letters only and so does not depend on the locale, which is enough for header
// names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Starts at the first line break and so skips the request line. Names are compared without regard
// to case, blanks around the value are removed, and the first match wins. Header lines in `head`
// must be separated by CRLF.
std::optional<std::string> header_in(std::string_view head, std::string_view name) {
  const std::string wanted = lower(name);
  std::size_t at = head.find("\r\n");
  // The stored head ends with the CRLF of its last header, and the bound check stops there instead
  // of reading an empty line.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

// Finds key="value" and returns what is between the quotes.
std::optional<std::string> quoted_param(std::string_view text, std::string_view key) {
  std::string pattern = std::string(key) + "=\"";
  std::size_t at = text.find(pattern);
  // "name=" is also the tail of "filename=". In `form-data; filename="a.wav"; name="file"` the
  // first hit for name follows an 'e' and is skipped, the second follows a blank and gives "file".
  while (at != std::string_view::npos && at > 0 && text[at - 1] != ' ' && text[at - 1] != ';') {
    at = text.find(pattern, at + 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  at += pattern.size();
  std::size_t end = text.find('"', at);
  return std::string(text.substr(at, end - at));
}

// The connection's byte stream, plain or TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;

  // Both kinds of read return zero or less at the end of the stream or on an error, so callers
  // need a single check.
  long read(char* buffer, std::size_t n) {
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(n));
    return ::recv(fd, buffer, n, 0);
  }
  // A send may take just part of the data, so the loop goes on with the rest. False means that the
  // peer is gone or the connection failed.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long sent = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                      : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
};

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for localhost, 127.0.0.1 and ::1.
TlsIdentity make_identity() {
  TlsIdentity id;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (!id.key || !id.cert) throw std::runtime_error("test certificate");
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), static_cast<long>(::getpid()));
  // Valid from an hour ago until a day ahead, so a small difference between clocks does not
  // matter.
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kiv test service"), -1,
                             -1, 0);
  X509_set_issuer_name(id.cert, name);
  // Marked as a CA that may sign certificates, so that a client can take the same certificate as
  // its trust anchor.
  add_extension(id.cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(id.cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(id.cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0) throw std::runtime_error("certificate signature");
  return id;
}

// Together with the process id this keeps certificate file names apart when one test process
// starts several servers.
std::atomic<int> g_server_count{0};

}  // namespace

// Settings for a client under test, with the given address as the trial service. A test about
// timeouts has to shorten the limits set here.
ClientSettings test_client_settings(std::string trial_base) {
  ClientSettings s;
  s.connect_timeout = std::chrono::milliseconds(10'000);
  s.total_timeout = std::chrono::milliseconds(60'000);
  s.precheck_timeout = std::chrono::milliseconds(60'000);
  s.trial_base = std::move(trial_base);
  s.trial_prefix = "kiv-device-";
  return s;
}

// A complete answer with a JSON body. The reason phrase is "OK" for 200 and a filler otherwise.
ScriptedAnswer json_answer(std::string body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.reason = status == 200 ? "OK" : "Status";
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// The least a chat completion needs: one choice that finished with "stop" and holds the
// assistant's message.
ScriptedAnswer chat_answer(std::string_view content) {
  json::Value v = {
      {"choices", json::Value::array({{{"finish_reason", "stop"},
                                       {"message", {{"content", std::string(content)}, {"role", "assistant"}}}}})}};
  return json_answer(json::write(v));
}

ScriptedAnswer ending_answer(ScriptedAnswer::Ending ending) {
  ScriptedAnswer a;
  a.ending = ending;
  return a;
}

// Puts the code under "error", where a client looks for it. The message is a recognisable text, so
// a test can check that the service's own words do not reach the user.
ScriptedAnswer error_answer(int status, std::string_view code) {
  json::Value v = {{"error", {{"code", std::string(code)}, {"message", "the service's own words"}}}};
  return json_answer(json::write(v), status);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return header_in(head, name); }

// Splits a multipart body at its boundary. Without a content type or boundary the result is empty,
// and if the body breaks off, the parts completed before that are returned.
std::vector<FormPartSeen> form_parts(const RecordedRequest& request) {
  std::vector<FormPartSeen> parts;
  auto type = request.header("Content-Type");
  if (!type) return parts;
  std::size_t b = type->find("boundary=");
  if (b == std::string::npos) return parts;
  // The 9 is the length of "boundary=". In the body each boundary is preceded by two more dashes.
  const std::string delimiter = "--" + type->substr(b + 9);
  std::string_view body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    // Two dashes after the delimiter mark the end of the form.
    if (body.substr(at, 2) == "--") break;
    at += 2;  // CRLF
    std::size_t head_end = body.find("\r\n\r\n", at);
    // The CRLF before the next delimiter belongs to the delimiter, so it is searched for as well
    // and stays out of the data. File contents are thus returned byte for byte.
    std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string_view::npos || next == std::string_view::npos) break;
    FormPartSeen part;
    part.headers = std::string(body.substr(at, head_end - at));
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    // header_in skips everything up to the first line break. The added CRLF keeps it from skipping
    // the first header of the part.
    std::string pseudo_head = "\r\n" + part.headers;
    if (auto cd = header_in(pseudo_head, "Content-Disposition")) {
      part.name = quoted_param(*cd, "name").value_or("");
      part.file_name = quoted_param(*cd, "filename");
    }
    part.content_type = header_in(pseudo_head, "Content-Type");
    parts.push_back(std::move(part));
    // Steps over the CRLF alone, so that the loop finds itself at the delimiter again.
    at = next + 2;
  }
  return parts;
}

// Sets up everything the threads read before the accepting thread starts. When it returns, the
// socket is listening and base_url can be used at once.
FakeModelServer::FakeModelServer(Options options) : options_(options) {
  ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a closed peer
  listen_fd_ = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (options.ipv6) {
    // The port stays zero, so the system picks a free one, and getsockname then reads it back.
    // Tests running side by side therefore do not clash.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
  // The accepting thread waits in poll without a time limit, and a byte in this pipe is how the
  // destructor wakes it.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  if (options.tls) {
    TlsIdentity id = make_identity();
    cert_file_ = std::filesystem::temp_directory_path() /
                 ("kiv-fake-service-" + std::to_string(::getpid()) + "-" + std::to_string(g_server_count++) + ".pem");
    FILE* f = std::fopen(cert_file_.c_str(), "w");
    if (!f) throw std::runtime_error("certificate file");
    // Only the certificate is written, as a file a client can be told to trust. The private key
    // stays in memory.
    PEM_write_X509(f, id.cert);
    std::fclose(f);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, id.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
      throw std::runtime_error("TLS context");
    }
    // The context holds its own references to both, so the local ones are given up here.
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
    ssl_ctx_ = ctx;
  }
  // Must stay last: the new thread uses the socket, the pipe and the TLS context without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. First the stop flag is set and open connections are shut down, which ends
// blocked reads and writes. Then the accepting thread is woken and joined, and after that the
// connection threads. The descriptors and the TLS context are released when no thread is left to
// use them.
FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  // Joined before the others because this thread adds to threads_, which must not grow while the
  // loop below walks through it.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (!cert_file_.empty()) {
    // With an error code the removal does not throw, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove(cert_file_, ec);
  }
}

std::string FakeModelServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://" + (options_.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(port_) + "/v1";
}

// Adds to the queue of a path. The last answer is kept and repeated: after scripting A and B,
// requests get A, B, B and so on.
void FakeModelServer::script(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_[path].push_back(std::move(answer));
}

// Drops what was queued, so this answer serves each request until script adds another one.
void FakeModelServer::always(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_[path].clear();
  scripts_[path].push_back(std::move(answer));
}

// Returns a copy, since connection threads may add to the list or complete a record at any time.
std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeModelServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kGenerousDeadline, [&] { return requests_.size() >= n; });
}

// Counts connections the client ended after its request was read, whether or not it had been
// answered. A test can thus wait until a cancelled call has really let go of its connection.
bool FakeModelServer::wait_for_client_closes(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kGenerousDeadline, [&] { return client_closes_ >= n; });
}

ScriptedAnswer FakeModelServer::next_answer(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(path);
  // A path without a script answers 404 and does not fail the server. The request has been
  // recorded by then, so a test can still see it.
  if (it == scripts_.end() || it->second.empty()) return error_answer(404, "not_found");
  ScriptedAnswer a = it->second.front();
  // The last answer is not removed, which is what makes it repeat.
  if (it->second.size() > 1) it->second.pop_front();
  return a;
}

void FakeModelServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the new connection, so that a stop wins when both are ready.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // The destructor may have shut down the open sockets between accept and this lock. A socket
    // added after that would never be shut down, and its thread could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The socket is registered and its thread started under the same lock as the check, so the
    // destructor sees both or neither.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one connection with a single request, since answers say "Connection: close". The inner
// function can return at any point and still reach the clean-up at the end.
void FakeModelServer::serve(int fd) {
  Stream stream{fd, nullptr};
  // An index and not a reference, because requests_ may move its elements when other connections
  // add to it. It stays empty until the request is complete.
  std::optional<std::size_t> request_index;
  auto client_left = [&] {
    {
      std::lock_guard lock(mutex_);
      ++client_closes_;
      if (request_index) {
        auto& seen = requests_[*request_index];
        // Noted once, and just when the answer was not finished. A client that closes after a full
        // answer counts as a close but not as abandoning the request.
        if (!seen.answered && !seen.abandoned) seen.abandoned = std::chrono::steady_clock::now();
      }
    }
    changed_.notify_all();
  };
  // Waits `d`, watching for the client to leave; false when it left or the
  // server stops.
  auto wait_watching = [&](std::chrono::milliseconds d, bool forever) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      auto now = std::chrono::steady_clock::now();
      if (!forever && now >= until) return true;
      pollfd p{fd, POLLIN, 0};
      // Never sleeps longer than 50 ms, so that a stop is noticed soon. The added 1 makes up for
      // the cut-off fraction: with 0.4 ms left the timeout is 1 and not 0, which would spin.
      int timeout = forever ? 50
                            : static_cast<int>(std::min<long>(
                                  50, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
      if (::poll(&p, 1, timeout) > 0) {
        char buffer[4096];
        // Reads the raw socket even under TLS. That is enough to notice the end of the stream, and
        // the bytes can be dropped because the request has been read and from here on the server
        // just writes.
        long n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          client_left();
          return false;
        }
      }
    }
  };

  [&] {
    if (ssl_ctx_) {
      stream.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) != 1) return;
    }
    std::string data;
    char buffer[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = stream.read(buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    // Keeps the CRLF of the last header and leaves out the blank line, which is the form header_in
    // expects.
    request.head = data.substr(0, head_end + 2);
    std::size_t sp1 = request.head.find(' ');
    std::size_t sp2 = request.head.find(' ', sp1 + 1);
    request.method = request.head.substr(0, sp1);
    request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
    // The read that completed the head may already have brought part of the body. The loop then
    // reads on until Content-Length is reached. Without that header the length counts as zero.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      long n = stream.read(buffer, sizeof buffer);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    // Scripts are stored by path, so the query is cut off: "/v1/x?y=1" looks up "/v1/x". The
    // record keeps the full target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    request.received = std::chrono::steady_clock::now();
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      request_index = index;
      // Recorded before the answer is chosen, so a test can see the request while the answer is
      // still held back.
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();

    ScriptedAnswer a = next_answer(path);
    using E = ScriptedAnswer::Ending;
    // Keeps silent until the client gives up or the server stops.
    if (a.ending == E::no_answer) {
      (void)wait_watching(std::chrono::milliseconds(0), true);
      return;
    }
    if (a.head_delay.count() > 0 && !wait_watching(a.head_delay, false)) return;
    // No lock is held while the predicate runs, so it may ask the server for its requests. It is
    // tried about every 10 ms, and a client that leaves ends the wait.
    while (a.hold_until && !a.hold_until()) {
      if (!wait_watching(std::chrono::milliseconds(10), false)) return;
    }
    if (a.ending == E::close_before_head) return;
    std::string head = a.informational;
    head += "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    // Left out for an endless body, whose end is then the end of the connection. For
    // close_mid_body the full size is announced, so the client can tell that the rest is missing.
    if (a.ending != E::endless_body) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!stream.write(head)) return client_left();
    if (a.ending == E::endless_body) {
      const std::string chunk(16384, ' ');
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          // Checked before each chunk, because a client that keeps reading would otherwise hold
          // this thread for good.
          if (stopping_) return;
        }
        if (!stream.write(chunk)) return client_left();
      }
    }
    std::string_view body = a.body;
    // Half the body, rounded down: of 5 bytes 2 are sent.
    if (a.ending == E::close_mid_body) body = body.substr(0, body.size() / 2);
    if (a.trickle_bytes == 0) {
      if (!stream.write(body)) return client_left();
    } else {
      while (!body.empty()) {
        std::size_t n = std::min(a.trickle_bytes, body.size());
        if (!stream.write(body.substr(0, n))) return client_left();
        body.remove_prefix(n);
        // Pauses between pieces and not after the last one: 10 bytes in pieces of 4 go out as 4, 4
        // and 2 with two pauses.
        if (!body.empty() && !wait_watching(a.trickle_pause, false)) return;
      }
    }
    if (a.ending == E::close_mid_body) return;
    {
      std::lock_guard lock(mutex_);
      // Set after the last byte was written, so that the close which normally follows does not
      // count as abandoned.
      requests_[index].answered = std::chrono::steady_clock::now();
    }
    // Let the client read to the end and close first.
    (void)wait_watching(std::chrono::milliseconds(0), true);
  }();

  if (stream.ssl) SSL_free(stream.ssl);
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock. Otherwise the destructor could shut down a number that the
  // system has already given to another descriptor.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace kiv::testing
