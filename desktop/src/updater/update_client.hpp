#pragma once
// The HTTPS client that the manifest check and the download share: libcurl
// with the system's certificate checks, https only, the updater's
// User-Agent, and redirects followed by hand, only within the update host.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/base/result.hpp"
#include "updater/update_settings.hpp"

namespace kiv::updater {

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// How a request ended.
enum class FetchEnd {
  complete,     // the whole body arrived
  refused,      // a handler answered a message (in `message`)
  no_response,  // no response arrived: connection, TLS, time-out
  broke_off,    // a response began, its body did not arrive whole
  stopped,      // the program is quitting
};

struct FetchOutcome {
  FetchEnd end = FetchEnd::no_response;
  std::string message;  // with FetchEnd::refused
};

// Each answers nothing to go on, or a message that ends the request.
using HeadHandler = std::function<std::optional<std::string>(const ResponseHead&)>;
using PieceHandler = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // GET `url`. A redirect is followed while fewer than 5 addresses were
  // requested and its target is on the update host; otherwise the redirect
  // is the final response. `on_head` sees the final response's head,
  // `on_piece` every piece of its body. The time-out counts from the first
  // connection to the last byte of the final body.
  virtual FetchOutcome get(const std::string& url, const HeadHandler& on_head, const PieceHandler& on_piece,
                           std::stop_token stop) = 0;
};

// A new client; "无法建立更新连接 / Could not create update connection" when it
// cannot be built.
Result<std::unique_ptr<UpdateClient>> build_updater_client(const UpdaterSettings& settings);

}  // namespace kiv::updater
