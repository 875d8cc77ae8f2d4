/*
 * Runs a scripted HTTPS server on the loopback address for tests. TestPki creates a CA and a
 * server certificate signed by it, and writes the CA certificate to a file so a client can be told
 * to trust it. TlsTestServer serves one connection at a time on its own thread, records each
 * request head and lets the script answer through a Connection. Shutdown relies on a flag and a
 * pipe: the byte written to the pipe is never read, so it keeps waking every later wait.
 */
#include "updater/testing/tls_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kiv::updater::testing {

// Owns the four OpenSSL objects. The free functions accept null, so a constructor that throws
// halfway still cleans up what it had made.
struct TestPki::Keys {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* server_key = nullptr;
  X509* server = nullptr;
  ~Keys() {
    X509_free(server);
    EVP_PKEY_free(server_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
};

namespace {

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that "hash" and "keyid" are computed from, so the
  // subject's public key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself and becomes a CA; with one it becomes a server
// certificate for common_name. The caller owns the result.
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, ("DNS:" + common_name).c_str());
    add_extension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("sign");
  return cert;
}

// True only if fd has something to report and no stop was requested; a timeout, a poll error and a
// stop all give false. A hang-up counts as readable so that the following read can notice it. A
// timeout of -1 waits without limit.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  return n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN);
}

class TlsConnection final : public Connection {
 public:
  TlsConnection(SSL* ssl, int stop_fd, const std::atomic<bool>& stopping)
      : ssl_(ssl), stop_fd_(stop_fd), stopping_(stopping) {}
  bool send(std::string_view bytes) override {
    if (closed_ || stopping_) return false;
    while (!bytes.empty()) {
      // SSL_write takes an int length, so a large body goes out in pieces of at most 65,536 bytes.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool pause(std::chrono::milliseconds time) override {
    pollfd fd{stop_fd_, POLLIN, 0};
    // Returns true when the full time has passed, and false as soon as the stop byte arrives, so a
    // script can end early instead of delaying the destructor.
    return ::poll(&fd, 1, static_cast<int>(time.count())) == 0;
  }
  // Only sets a flag; the TLS shutdown follows in serve_connection once the script has returned.
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  SSL* ssl_;
  int stop_fd_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

}  // namespace

TestPki::TestPki(const std::filesystem::path& ca_file, const std::string& server_name)
    : ca_file_(ca_file), keys_(std::make_unique<Keys>()) {
  std::filesystem::create_directories(ca_file.parent_path());
  keys_->ca_key = EVP_EC_gen("P-256");
  keys_->server_key = EVP_EC_gen("P-256");
  if (!keys_->ca_key || !keys_->server_key) throw std::runtime_error("key generation");
  // The CA comes first because the server certificate takes its issuer name, key identifier and
  // signature from it.
  keys_->ca = make_certificate(keys_->ca_key, "Kiv Test CA", nullptr, nullptr, 1);
  keys_->server = make_certificate(keys_->server_key, server_name, keys_->ca, keys_->ca_key, 2);
  FILE* f = std::fopen(ca_file.c_str(), "w");
  if (!f) throw std::runtime_error("CA file");
  PEM_write_X509(f, keys_->ca);
  std::fclose(f);
}

TestPki::~TestPki() = default;

// extra_headers must be empty or end each of its lines with "\r\n", because the blank line before
// the body is completed directly after it. A body of "ok" gives Content-Length 2.
std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
  return fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra_headers,
                     body);
}

TlsTestServer::TlsTestServer(const TestPki& pki, Script script) : script_(std::move(script)) {
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, pki.keys().server) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pki.keys().server_key) != 1) {
    throw std::runtime_error("server TLS context");
  }
  ssl_ctx_ = ctx;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since serve uses the TLS context, the listener and the stop pipe straight away.
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  // The flag is set before the byte is written, so the thread finds it set when the pipe wakes it.
  stopping_ = true;
  (void)!::write(stop_pipe_[1], "x", 1);
  // The thread still uses the descriptors and the TLS context, so it must end before they are
  // released. The join also waits for a running script to return.
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TlsTestServer::connect_to(std::string_view name) const {
  // Sends port 443 of the given name to the real listener port, in curl's connect-to form, so that
  // URLs under test need no port.
  return fmt::format("{}:443:127.0.0.1:{}", name, port_);
}

std::vector<Request> TlsTestServer::requests() const {
  // Returns a copy under the lock because the serving thread may be appending at the same time.
  std::lock_guard lock(mutex_);
  return requests_;
}

void TlsTestServer::serve() {
  while (!stopping_) {
    if (!wait_readable(listener_, stop_pipe_[0], -1)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void TlsTestServer::serve_connection(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  // SSL_set_fd does not hand over the descriptor, so serve closes it after SSL_free.
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate ends up here without a completed handshake, and no
  // request is recorded.
  if (SSL_accept(ssl) == 1) {
    TlsConnection connection(ssl, stop_pipe_[0], stopping_);
    std::string buffer;
    while (!stopping_ && !connection.closed()) {
      // A request is taken to end at the blank line, so this suits requests without a body. Bytes
      // after it stay in the buffer as the start of the next request on the same connection.
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Bytes already decrypted inside the SSL object do not show up in poll, so they are
        // checked first; otherwise the wait could last the full 30 seconds.
        if (SSL_pending(ssl) == 0 && !wait_readable(fd, stop_pipe_[0], 30'000)) break;
        char chunk[4096];
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      Request request;
      request.head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const auto first_space = request.head.find(' ');
      const auto second_space = request.head.find(' ', first_space + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position
      // 4: "/a".
      request.path = request.head.substr(first_space + 1, second_space - first_space - 1);
      {
        // Recorded before the script answers, so a test that has the response also finds the
        // request. The lock is released before the script runs, which may pause for long.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      script_(request, connection);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace kiv::updater::testing
