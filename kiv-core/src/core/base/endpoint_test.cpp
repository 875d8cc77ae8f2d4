/*
 * Pins down endpoint_url through two tables, one of accepted base URLs with the exact result and
 * one of refused ones with the exact message. parse_url is exercised only through it. The accepted
 * rows cover trimming, path handling, ports, IDNA and the spellings of IP addresses. The refused
 * rows also fix which message wins when a base breaks more than one rule. To change the URL rules,
 * start by finding the row that states the old behaviour.
 */
#include <gtest/gtest.h>

#include "core/base/endpoint.hpp"

namespace kiv {
namespace {

// The path rows separate cases that look alike. A bare host gets "/v1", but a base of "/models"
// loses its suffix and stays at the root. "/v1/models/models" loses only one suffix, and
// "/v1/Models" none, since the match is case-sensitive. Scheme and host are lowered, while "/V1"
// keeps its capital.
TEST(EndpointUrl, BuildsTheEndpointUnderTheBase) {
  struct Case {
    // White space around the base is trimmed before parsing, including the ideographic space (the
    // bytes E3 80 80). A trailing line break is therefore fine, although one inside the URL is
    // refused.
    std::string_view base;
    std::string_view endpoint;
    // The canonical spelling, not an equivalent one. "037777777777" is octal for 2^32 - 1, the
    // largest address, so it becomes 255.255.255.255. In "0x0000000000000000000a.1" the many zeros
    // add nothing to the value, and the host becomes 10.0.0.1.
    std::string_view url;
  } cases[] = {
      {"https://api.example.com", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com///", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/chat/completions", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/chat/completions/", "audio/transcriptions",
       "https://api.example.com/v1/audio/transcriptions"},
      {"https://api.example.com/models", "chat/completions", "https://api.example.com/chat/completions"},
      {"https://api.example.com/openai/v1/refine/", "refine", "https://api.example.com/openai/v1/refine"},
      {"https://api.example.com/v1/models/models", "models", "https://api.example.com/v1/models/models"},
      {"https://api.example.com/v1/Models", "models", "https://api.example.com/v1/Models/models"},
      {"  https://api.example.com/v1 \n", "models", "https://api.example.com/v1/models"},
      {"\xE3\x80\x80https://api.example.com/v1", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com:8443/v1", "models", "https://api.example.com:8443/v1/models"},
      {"https://api.example.com:443/v1", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com:00443/v1", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com:/v1", "models", "https://api.example.com/v1/models"},
      {"HTTPS://API.Example.COM/V1", "models", "https://api.example.com/V1/models"},
      {"https://api.example.com/a/../v1/./", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com/a/%2E%2e/v1", "models", "https://api.example.com/v1/models"},
      {"https://api.example.com/my models/v1", "models", "https://api.example.com/my%20models/v1/models"},
      {"https://api.example.com/模型", "models", "https://api.example.com/%E6%A8%A1%E5%9E%8B/models"},
      {"https://bücher.example/v1", "models", "https://xn--bcher-kva.example/v1/models"},
      {"https://ＡＰＩ.example/v1", "models", "https://api.example/v1/models"},
      {"http://localhost:11434", "models", "http://localhost:11434/v1/models"},
      {"http://LOCALHOST/v1", "models", "http://localhost/v1/models"},
      {"http://localhost:80/v1", "models", "http://localhost/v1/models"},
      {"http://127.0.0.1:8080/v1", "models", "http://127.0.0.1:8080/v1/models"},
      {"http://127.1:8080/v1", "models", "http://127.0.0.1:8080/v1/models"},
      {"http://0x7f.0.0.1/v1", "models", "http://127.0.0.1/v1/models"},
      {"https://0xFFFFFFFF/v1", "models", "https://255.255.255.255/v1/models"},
      {"https://037777777777/v1", "models", "https://255.255.255.255/v1/models"},
      {"https://0x0000000000000000000a.1/v1", "models", "https://10.0.0.1/v1/models"},
      {"https://0xg.example/v1", "models", "https://0xg.example/v1/models"},
      {"http://[::1]:9000/v1", "models", "http://[::1]:9000/v1/models"},
      {"http://[0:0:0:0:0:0:0:1]/v1", "models", "http://[::1]/v1/models"},
      {"https://[2001:DB8:0:0:1:0:0:1]/v1", "models", "https://[2001:db8::1:0:0:1]/v1/models"},
      {"https://10.0.0.7/v1", "models", "https://10.0.0.7/v1/models"},
      {"https://my_host.internal/v1", "models", "https://my_host.internal/v1/models"},
  };
  for (const auto& c : cases) {
    auto url = endpoint_url(c.base, c.endpoint);
    // Stops the test at the first base that is refused, because the next line reads the value.
    ASSERT_TRUE(url) << c.base << ": " << url.error();
    EXPECT_EQ(*url, c.url) << c.base;
  }
}

// The numeric hosts sit on or beyond the limits: 4294967296, 0x100000000 and 040000000000 are all
// 2^32, one more than the largest address. Longer ones check that the value does not wrap round to
// something that looks valid. "example.0xFFFFFFFFFF" is refused because a host ending in a number
// has to be an address as a whole.
TEST(EndpointUrl, Refusals) {
  struct Case {
    std::string base;
    std::string_view error;
  } cases[] = {
      {"", kInvalidServiceUrl},
      {" ", kInvalidServiceUrl},
      {"api.example.com/v1", kInvalidServiceUrl},
      {"//api.example.com/v1", kInvalidServiceUrl},
      {"127.0.0.1:8080", kInvalidServiceUrl},
      {"https://", kInvalidServiceUrl},
      {"https:///api.example.com", kInvalidServiceUrl},
      {"https:api.example.com", kInvalidServiceUrl},
      {"https:/api.example.com", kInvalidServiceUrl},
      {"https:\\\\api.example.com", kInvalidServiceUrl},
      {"https://api.example.com\\v1", kInvalidServiceUrl},
      {"https://api.exa\tmple.com", kInvalidServiceUrl},
      {"https://api.example.com/v1\n/x", kInvalidServiceUrl},
      {"https://api example.com", kInvalidServiceUrl},
      {"https://api.example.com:65536", kInvalidServiceUrl},
      {"https://api.example.com:8x", kInvalidServiceUrl},
      {"https://%6cocalhost", kInvalidServiceUrl},
      {"https://[::1", kInvalidServiceUrl},
      {"https://[::1]x", kInvalidServiceUrl},
      {"https://[fe80::1%25eth0]", kInvalidServiceUrl},
      {"https://256.0.0.1", kInvalidServiceUrl},
      {"https://1.2.3.4.5", kInvalidServiceUrl},
      // Numbers past any address are invalid addresses, not domain names.
      {"https://0x100000000/", kInvalidServiceUrl},
      {"https://0xFFFFFFFF01/", kInvalidServiceUrl},
      {"https://0x0000FFFFFFFFFFFFFFFFFFFF/", kInvalidServiceUrl},
      {"https://example.0xFFFFFFFFFF", kInvalidServiceUrl},
      {"https://1.2.0x1000000000000", kInvalidServiceUrl},
      {"https://4294967296/", kInvalidServiceUrl},
      {"https://99999999999999999999999/", kInvalidServiceUrl},
      {"https://040000000000/", kInvalidServiceUrl},
      {"https://07777777777777777777777777/", kInvalidServiceUrl},
      {"https://1.0377777777777", kInvalidServiceUrl},
      {"https://a<b.example", kInvalidServiceUrl},
      {"https://xn--a.example", kInvalidServiceUrl},
      {"https://user@/v1", kInvalidServiceUrl},
      {std::string("https://api.example.com/\xFF"), kInvalidServiceUrl},
      {"https://user@api.example.com/v1", kServiceUrlExtras},
      {"https://user:pw@api.example.com/v1", kServiceUrlExtras},
      {"https://:pw@api.example.com/v1", kServiceUrlExtras},
      {"https://@api.example.com/v1", kServiceUrlExtras},
      {"https://api.example.com/v1?x=1", kServiceUrlExtras},
      {"https://api.example.com/v1?", kServiceUrlExtras},
      {"https://api.example.com/v1#top", kServiceUrlExtras},
      {"https://api.example.com/v1#", kServiceUrlExtras},
      {"http://user@localhost/v1", kServiceUrlExtras},
      {"ftp://user@files.example/", kServiceUrlExtras},
      {"http://api.example.com/v1", kServiceUrlNeedsHttps},
      {"http://192.168.1.10:8000/v1", kServiceUrlNeedsHttps},
      {"http://localhost./v1", kServiceUrlNeedsHttps},
      {"http://127.0.0.2/v1", kServiceUrlNeedsHttps},
      {"ftp://files.example/v1", kServiceUrlNeedsHttps},
      {"ws://localhost/v1", kServiceUrlNeedsHttps},
      {"localhost:8080/v1", kServiceUrlNeedsHttps},  // the scheme is "localhost"
      {"mailto:someone@example.com", kServiceUrlNeedsHttps},
  };
  for (const auto& c : cases) {
    // The endpoint is the same for all rows, since every refusal here comes from the base.
    auto url = endpoint_url(c.base, "models");
    // If a base is wrongly accepted, the message shows the URL that was built from it.
    ASSERT_FALSE(url) << c.base << " -> " << *url;
    EXPECT_EQ(url.error(), c.error) << c.base;
  }
}

}  // namespace
}  // namespace kiv
