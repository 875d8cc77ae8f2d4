/*
 * Fetches an address over HTTPS through a libcurl multi handle and hands the response to the
 * caller's handlers as it arrives. Each pass of get makes one request with a fresh Exchange, which
 * the header and body callbacks fill in while perform drives the transfer. At the end of a head,
 * on_header either notes a redirect for the next pass or offers the head to the caller, and that
 * choice decides whether on_body passes the body on. One deadline covers the whole chain, and a
 * stop request wakes the wait.
 */
#include "updater/update_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/base/endpoint.hpp"
#include "updater/release_rules.hpp"
#include "updater/update_messages.hpp"

namespace kiv::updater {

namespace {

constexpr int kMaxAddresses = 5;
constexpr long kReceiveBuffer = 512 * 1024;

bool curl_ready() {
  // The static is set once, even with several threads calling, and a failed start is remembered:
  // every later call then answers false too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// One request of a chain, as the callbacks see it.
struct Exchange {
  CURL* easy = nullptr;
  const std::string* host = nullptr;
  const HeadHandler* on_head = nullptr;
  const PieceHandler* on_piece = nullptr;
  int addresses = 0;       // requested so far in the chain, this one included
  bool responded = false;  // a final (non-1xx) response head arrived
  bool body_open = false;  // the handlers take this response's body
  std::optional<std::string> redirect_to;
  std::optional<std::string> refusal;
};

// The Location of the response just received, resolved against the address
// that was requested.
std::optional<std::string> redirect_target(CURL* easy) {
  curl_header* location = nullptr;
  char* current = nullptr;
  // The -1 picks the last request made on the handle, whose response is the one being read.
  if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  char* resolved = nullptr;
  // Setting a URL on a handle that already holds one resolves it against that one: "/hop/1" keeps
  // the scheme and host of the current address, while a full URL replaces it.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location->value, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string target(resolved);
  curl_free(resolved);
  return target;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;  // only the end of a head matters
  long status = 0;
  curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim response; the real one follows
  x->responded = true;
  // The count includes the request being answered, so the fourth address may still redirect to a
  // fifth. A redirect from the fifth falls through and reaches the caller as a plain 3xx head, as
  // does one whose target is unusable or off the host.
  if (status >= 300 && status < 400 && x->addresses < kMaxAddresses) {
    if (auto target = redirect_target(x->easy); target) {
      if (auto url = parse_url(*target); url && is_update_host(*url, *x->host)) {
        x->redirect_to = std::move(*target);
        return length;
      }
    }
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  ResponseHead head{
      status, announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt};
  if (auto refused = (*x->on_head)(head)) {
    x->refusal = std::move(refused);
    return 0;  // ends the transfer
  }
  x->body_open = true;
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!x->body_open) return length;  // the body of a redirect that is followed
  if (auto refused = (*x->on_piece)({reinterpret_cast<const std::uint8_t*>(data), length})) {
    x->refusal = std::move(refused);
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

class CurlUpdateClient final : public UpdateClient {
 public:
  CurlUpdateClient(UpdaterSettings settings, CURLM* multi, CURL* easy, curl_slist* connect_to)
      : settings_(std::move(settings)), multi_(multi), easy_(easy), connect_to_(connect_to) {}
  ~CurlUpdateClient() override {
    // The easy handle goes before the multi handle, and the list goes last because libcurl keeps
    // only a pointer to it.
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(connect_to_);
  }

  FetchOutcome get(const std::string& url, const HeadHandler& on_head, const PieceHandler& on_piece,
                   std::stop_token stop) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + settings_.request_timeout;
    std::string address = url;
    for (int addresses = 1;; ++addresses) {
      Exchange x;
      x.easy = easy_;
      x.host = &settings_.host;
      x.on_head = &on_head;
      x.on_piece = &on_piece;
      x.addresses = addresses;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Zero must not reach libcurl, where a time-out of 0 means no limit.
      if (left.count() <= 0) return {FetchEnd::no_response, {}};
      curl_easy_setopt(easy_, CURLOPT_URL, address.c_str());
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(left, settings_.connect_timeout).count()));
      // Both callbacks get a pointer to this pass's local variable, so it has to be set again
      // before each transfer.
      curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &x);
      curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &x);

      auto ended = perform(stop);
      if (!ended) return {FetchEnd::stopped, {}};
      // The refusal is looked at before the curl result, because a transfer that a handler refused
      // also ends with a curl error.
      if (x.refusal) return {FetchEnd::refused, std::move(*x.refusal)};
      if (x.redirect_to) {
        address = std::move(*x.redirect_to);
        continue;
      }
      if (*ended == CURLE_OK && x.body_open) return {FetchEnd::complete, {}};
      return {x.responded ? FetchEnd::broke_off : FetchEnd::no_response, {}};
    }
  }

 private:
  // Runs the easy handle to its end; nullopt when stopped first.
  std::optional<CURLcode> perform(const std::stop_token& stop) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<CURLcode> result;
    {
      // Lets a stop from another thread end the poll at once instead of after up to a second.
      // Leaving this scope unregisters the callback, waiting for one that is still running, before
      // the handle is removed.
      std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
      for (;;) {
        if (stop.stop_requested()) break;
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          int queued = 0;
          // Stands if no end message for this handle is queued, so a missing result is not taken
          // for a success.
          result = CURLE_FAILED_INIT;
          while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) result = m->data.result;
          }
          break;
        }
        if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
      }
    }
    // Also cuts off a transfer that was stopped midway, and lets the next pass add the same handle
    // again.
    curl_multi_remove_handle(multi_, easy_);
    return result;
  }

  UpdaterSettings settings_;
  CURLM* multi_;
  CURL* easy_;
  curl_slist* connect_to_;
};

}  // namespace

Result<std::unique_ptr<UpdateClient>> build_updater_client(const UpdaterSettings& settings) {
  auto refused = [] { return fail(std::string(msg::kNoConnection)); };
  if (!curl_ready()) return refused();
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* connect_to = nullptr;
  bool ok = multi && easy;
  for (const auto& entry : settings.connect_to) {
    // A failed append leaves the old list as it was, so connect_to keeps it for the cleanup below,
    // and the remaining entries are skipped.
    curl_slist* grown = ok ? curl_slist_append(connect_to, entry.c_str()) : nullptr;
    ok = grown != nullptr;
    if (ok) connect_to = grown;
  }
  // Once something has failed, a null handle included, the remaining options are skipped, so one
  // test of ok after them is enough.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, "Kiv-Windows-Updater");
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  // The directory is cleared as well, so that a default one cannot add authorities to those in the
  // given file.
  if (settings.trusted_ca_file) {
    set(CURLOPT_CAINFO, settings.trusted_ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to);
  if (settings.bypass_proxies) set(CURLOPT_NOPROXY, "*");
  if (!ok) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
    return refused();
  }
  // From here the client owns both handles and the list, and frees them in its destructor.
  return std::unique_ptr<UpdateClient>(std::make_unique<CurlUpdateClient>(settings, multi, easy, connect_to));
}

}  // namespace kiv::updater
