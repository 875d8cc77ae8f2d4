#pragma once
// A scripted OpenAI-compatible service on a loopback port, for tests: plain
// sockets and one thread per connection, HTTP/1.1, optionally TLS with a
// certificate made at start-up. It records every request as received and
// answers each path from its script.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/client_settings.hpp"

namespace kiv::testing {

struct ScriptedAnswer {
  enum class Ending {
    complete,           // head and the whole body
    close_before_head,  // read the request (and wait out any delay or hold), close without a word
    close_mid_body,     // announce the body's length, send half, close
    no_answer,          // read the request, then wait until the client leaves
    endless_body,       // a body without length that never ends
  };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Ending ending = Ending::complete;
  std::chrono::milliseconds head_delay{0};     // before the head is sent
  std::size_t trickle_bytes = 0;               // send the body in pieces of this size…
  std::chrono::milliseconds trickle_pause{0};  // …with this pause between them
  std::string informational;                   // raw 1xx head(s) sent before the head
  // Holds the answer (after head_delay) until this answers true; the client
  // may leave meanwhile.
  std::function<bool()> hold_until;
};

// Client settings for tests: generous limits, the given trial service.
ClientSettings test_client_settings(std::string trial_base = "https://trial.kiv.invalid/v1");

ScriptedAnswer json_answer(std::string body, int status = 200);
// {"choices":[{"finish_reason":"stop","message":{"content":…,"role":"assistant"}}]}
ScriptedAnswer chat_answer(std::string_view content);
// An answer that ends as `ending` says (no head, no answer, endless body…).
ScriptedAnswer ending_answer(ScriptedAnswer::Ending ending);
// An error answer {"error":{"code":…}}.
ScriptedAnswer error_answer(int status, std::string_view code);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers as received
  std::string body;
  // On the steady clock: when the request was read whole, when its answer
  // was sent whole, and when the client was seen leaving before that.
  std::chrono::steady_clock::time_point received{};
  std::optional<std::chrono::steady_clock::time_point> answered;
  std::optional<std::chrono::steady_clock::time_point> abandoned;
  // The value of a header (name compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

struct FormPartSeen {
  std::string headers;  // the part's header lines as sent
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};
// The parts of a multipart/form-data request, in order.
std::vector<FormPartSeen> form_parts(const RecordedRequest& request);

class FakeModelServer {
 public:
  struct Options {
    bool tls = false;
    bool ipv6 = false;
  };
  FakeModelServer() : FakeModelServer(Options{}) {}
  explicit FakeModelServer(Options options);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // http(s)://127.0.0.1:<port>/v1 (or [::1]).
  std::string base_url() const;
  // TLS: the PEM file of the certificate to trust.
  std::string certificate_file() const { return cert_file_.string(); }

  // Queues an answer for a path ("/v1/chat/completions"); answers are used in
  // order and the last one repeats. Paths without a script answer 404.
  void script(const std::string& path, ScriptedAnswer answer);
  // Replaces the script of a path with one repeating answer.
  void always(const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (up to a generous deadline) until `n` requests arrived / `n`
  // connections were seen closed by the client.
  bool wait_for_requests(std::size_t n) const;
  bool wait_for_client_closes(std::size_t n) const;

 private:
  struct Connection;
  void accept_loop();
  void serve(int fd);
  ScriptedAnswer next_answer(const std::string& path);
  bool wait_stoppable(std::chrono::milliseconds d) const;

  Options options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::filesystem::path cert_file_;
  void* ssl_ctx_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::size_t client_closes_ = 0;
  std::vector<int> open_fds_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kiv::testing
