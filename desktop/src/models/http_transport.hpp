#pragma once
// One HTTP exchange with a model service over libcurl: a fresh easy and multi
// handle per request, no redirects, http and https only, certificates
// verified, no proxy for loopback. The transfer is driven on the calling
// thread and watches a stop token; a stop ends the transfer, closes its
// connection and answers `cancelled`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/client_settings.hpp"

namespace kiv {

// One part of a multipart/form-data body, sent in list order. A part without
// a content type carries none.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  bool post = true;  // else GET
  std::string url;
  std::string bearer;                    // sent as "Authorization: Bearer …" when non-empty
  std::optional<std::string> json_body;  // Content-Type application/json
  std::vector<FormPart> form;            // multipart body when non-empty
  std::chrono::milliseconds timeout{0};  // total; 0 takes the settings' total time-out
  // When set and answering false for the status, the body is not read: the
  // transfer ends with the head.
  bool (*read_body)(long status) = nullptr;
};

enum class HttpOutcome {
  answered,      // the head arrived and the body was read (or deliberately not)
  not_sent,      // no answer head: refused, TLS failure, time-out before the head
  read_failed,   // the head arrived, the body could not be read to its end
  too_large,     // the body went past kAnswerSizeLimit
  cancelled,     // the stop token fired
  init_failed,   // the HTTP client could not be created
  part_refused,  // a multipart part was refused by the client
  bad_header,    // a header value held a control character
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::not_sent;
  long status = 0;
  std::string body;
  bool body_read = false;
};

// Runs one request to its end, its failure or its stop. Never throws.
HttpResult perform_http(const ClientSettings& settings, const HttpRequest& request, std::stop_token stop);

// True when libcurl is usable in this process (curl_global_init succeeded).
bool http_client_available();

// Call once from main before any thread starts.
bool init_http_client();

}  // namespace kiv
