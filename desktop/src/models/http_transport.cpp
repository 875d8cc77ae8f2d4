/*
 * Performs one HTTP exchange on libcurl's multi interface, so that a stop can interrupt the wait.
 * perform_http checks the bearer, sets up the handle, drives the transfer in a loop and finally
 * derives the outcome. The header and body callbacks report through a shared Exchange, whose flags
 * tell a deliberate abort from a real failure, since libcurl gives both as an error.
 */
#include "models/http_transport.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/curl_handles.hpp"

namespace kiv {

namespace {

// call_once also makes g_init_ok visible to each thread that comes through init_http_client, so
// the flag needs no lock.
std::once_flag g_init_once;
bool g_init_ok = false;

bool has_control_char(std::string_view text) {
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for
  // control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// State of one transfer. libcurl holds a raw pointer to it, so it must stay in place until the
// transfer has ended.
struct Exchange {
  std::size_t limit = kAnswerSizeLimit;
  bool (*read_body)(long status) = nullptr;
  CURL* easy = nullptr;
  bool head_done = false;
  bool skip_body = false;
  bool over_limit = false;
  long status = 0;
  std::string body;
};

// Called once per header line; an empty line ends a header block. The final
// block is the first one whose status is not 1xx.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers are passed over: for 100 followed by 200, only the second block sets the
    // status.
    if (code >= 200 || code < 100) {
      ex->head_done = true;
      ex->status = code;
      if (ex->read_body && !ex->read_body(code)) {
        ex->skip_body = true;
        return 0;  // ends the transfer: the body is not read
      }
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body does not outgrow the limit. With a limit of 10 and 8
  // bytes held, 2 more fit and 3 end the transfer, because a short return count makes libcurl
  // abort.
  if (ex->body.size() + n > ex->limit) {
    ex->over_limit = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

}  // namespace

bool init_http_client() {
  std::call_once(g_init_once, [] { g_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_init_ok;
}

// Tests and tools that never ran main initialise on first use.
bool http_client_available() { return init_http_client(); }

HttpResult perform_http(const ClientSettings& settings, const HttpRequest& request, std::stop_token stop) {
  HttpResult result;
  // A line break in the bearer would end its header line early, so such a value is refused before
  // any handle exists.
  if (has_control_char(request.bearer)) {
    result.outcome = HttpOutcome::bad_header;
    return result;
  }
  if (!http_client_available()) {
    result.outcome = HttpOutcome::init_failed;
    return result;
  }
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) {
    result.outcome = HttpOutcome::init_failed;
    return result;
  }
  CURL* e = easy.get();
  Exchange ex;
  ex.easy = e;
  ex.read_body = request.read_body;

  const auto total = request.timeout.count() > 0 ? request.timeout : settings.total_timeout;
  bool ok = true;
  // After the first failure the remaining options are skipped; ok is tested once, before the
  // transfer starts.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &ex);
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());

  // A header with nothing after the colon removes the one libcurl would add itself, so no upload
  // waits for a 100 Continue.
  CurlSlist headers(curl_slist_append(nullptr, "Expect:"));
  std::string auth;
  auto add_header = [&](const std::string& h) {
    if (!append(headers, h.c_str())) ok = false;
  };
  if (!headers) ok = false;
  if (!request.bearer.empty()) add_header("Authorization: Bearer " + request.bearer);

  CurlMime mime;
  // A form takes precedence over json_body, and either one makes the request a POST whatever
  // request.post says.
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(e));
    if (!mime) ok = false;
    for (const auto& part : request.form) {
      if (!ok) break;
      curl_mimepart* p = curl_mime_addpart(mime.get());
      // The length is passed along, so binary data such as audio may contain zero bytes.
      if (!p || curl_mime_name(p, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(p, part.data.data(), part.data.size()) != CURLE_OK) {
        ok = false;
        break;
      }
      if (part.file_name && curl_mime_filename(p, part.file_name->c_str()) != CURLE_OK) ok = false;
      // A refused content type has its own outcome, as it comes from the caller's data and not
      // from a client that could not be set up.
      if (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK) {
        result.outcome = HttpOutcome::part_refused;
        return result;
      }
    }
    set(CURLOPT_MIMEPOST, mime.get());
  } else if (request.json_body) {
    // libcurl keeps a pointer to the JSON text, not a copy; it stays valid because request
    // outlives the transfer.
    add_header("Content-Type: application/json");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    set(CURLOPT_POSTFIELDS, request.json_body->data());
  } else if (request.post) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  if (!ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    result.outcome = HttpOutcome::init_failed;
    return result;
  }

  bool cancelled = false;
  {
    CURLM* m = multi.get();
    // Wakes the poll at once on a stop; destroyed (and so waited for) before
    // the multi handle goes.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      // Checked before the first step too, so a token already stopped sends nothing.
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      // A finished transfer leaves the loop here, so a stop that comes later does not turn its
      // answer into a cancellation.
      if (running == 0) break;
      // Waits up to 50 ms, less when the connection has activity or the stop callback wakes it.
      if (curl_multi_poll(m, nullptr, 0, 50, nullptr) != CURLM_OK) break;
    }
  }
  // Starts as a failure, so a loop that broke off without a completion message is not taken for
  // success.
  CURLcode code = CURLE_FAILED_INIT;
  int pending = 0;
  // Read before the handle is removed, because removal discards its pending messages.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  result.status = ex.status;
  // The order decides. A skipped body ends with a libcurl error yet counts as answered, for
  // example a 404 that read_body declined, with body_read left false. An oversized body also has
  // its head, so too_large is tested before read_failed.
  if (cancelled) {
    result.outcome = HttpOutcome::cancelled;
  } else if (code == CURLE_OK && ex.head_done) {
    result.outcome = HttpOutcome::answered;
    result.body = std::move(ex.body);
    result.body_read = true;
  } else if (ex.skip_body && ex.head_done) {
    result.outcome = HttpOutcome::answered;
  } else if (ex.over_limit) {
    result.outcome = HttpOutcome::too_large;
  } else if (ex.head_done) {
    result.outcome = HttpOutcome::read_failed;
  } else {
    result.outcome = HttpOutcome::not_sent;
  }
  return result;
}

}  // namespace kiv
