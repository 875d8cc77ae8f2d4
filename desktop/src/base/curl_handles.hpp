#pragma once
// Owning handles for curl: easy and multi handles, header lists, MIME forms,
// parsed URLs and the strings curl allocates. Here rather than beside the
// Linux ports' handles because the model client and the updater use curl as a
// portable library and, like all product code above the ports, include no
// platform implementation.
#include <curl/curl.h>

#include <memory>

namespace kiv {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFreeDeleter {
  void operator()(char* s) const { curl_free(s); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFreeDeleter>;

// Appends a copy of line to the list; false, with the list as it was, when
// curl cannot. curl_slist_append returns the head of the list, which for a
// list that has one is the same node: the handle gives it up before taking it
// back, so it is never freed.
inline bool append(CurlSlist& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (!head) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

}  // namespace kiv
