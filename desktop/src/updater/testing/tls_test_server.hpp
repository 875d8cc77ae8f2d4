#pragma once
// A loopback HTTPS server for the updater's tests: a test certificate
// authority and a server certificate made at run time, and a scripted
// answer to every request.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::updater::testing {

// A certificate authority and a server certificate it signed for one name.
// The authority's certificate is written as PEM to `ca_file`.
class TestPki {
 public:
  TestPki(const std::filesystem::path& ca_file, const std::string& server_name);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  struct Keys;
  const Keys& keys() const { return *keys_; }

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<Keys> keys_;
};

// One accepted connection, as a script sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends raw bytes; false once the peer is gone or the server stops.
  virtual bool send(std::string_view bytes) = 0;
  // Waits, returning early (false) when the server stops.
  virtual bool pause(std::chrono::milliseconds time) = 0;
  // Ends the connection after the script (no further requests on it).
  virtual void close() = 0;
};

struct Request {
  std::string path;  // as in the request line
  std::string head;  // the whole request head
};

using Script = std::function<void(const Request&, Connection&)>;

// "HTTP/1.1 <status>" with Content-Length and the body.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = {});

class TlsTestServer {
 public:
  TlsTestServer(const TestPki& pki, Script script);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // "name:443:127.0.0.1:<port>" for CURLOPT_CONNECT_TO.
  std::string connect_to(std::string_view name) const;
  std::vector<Request> requests() const;

 private:
  void serve();
  void serve_connection(int fd);

  Script script_;
  void* ssl_ctx_ = nullptr;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kiv::updater::testing
