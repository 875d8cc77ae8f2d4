// The manifest check against a scripted HTTPS server for "updates.test".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/endpoint.hpp"
#include "testing/test_dir.hpp"
#include "updater/minisign.hpp"
#include "updater/testing/update_fixture.hpp"
#include "updater/update_messages.hpp"
#include "updater/update_steps.hpp"

namespace kiv::updater {
namespace {

using testing::Connection;
using testing::http_response;
using testing::Request;

std::string unavailable(int code) {
  // The closing parenthesis belongs to the pattern, after the number: unavailable(500) ends in
  // "(HTTP 500)".
  return fmt::format("{}{})", "更新服务暂不可用 / Update service unavailable (HTTP ", code);
}

// Runs the real check against the server of an UpdateWorld. One Updates object lives through a
// whole test, so tests that check several times in a loop also show that a check does not depend
// on what the one before it left behind.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() : world_(kiv::testing::fresh_test_dir()) {}

  Result<UpdateStatus> check() { return check_update_manifest(updates_, world_.settings); }

  // A failure has to show in two places, the returned error and the stored status, and must leave
  // no release and no busy flag behind. The ASSERT returns from this helper only, so a calling
  // test goes on to its next case.
  void expect_failed(std::string_view message) {
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    const auto status = current_update_status(updates_);
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.error, std::string(message));
    EXPECT_FALSE(updates_.release);
    EXPECT_FALSE(updates_.busy);
  }

  void answer_with(std::string response) {
    // The response is captured by value because the script outlives this call: the server keeps it
    // until it is replaced.
    world_.serve([response](const Request&, Connection& c) { c.send(response); });
  }

  testing::UpdateWorld world_;
  Updates updates_;
};

TEST_F(UpdateCheck, StatusBeforeAnyCheckIsEmpty) {
  EXPECT_EQ(json::write(update_status_to_json(current_update_status(updates_))),
            R"({"phase":"","version":null,"notes":null,"downloaded":0,"total":0,"error":null})");
}

// The default build's host is reserved and never resolves: the check says
// the build has no update service instead of asking to try again later.
TEST_F(UpdateCheck, ABuildWithoutUpdateServerSaysSo) {
  int requests = 0;
  // The script only counts, so the zero at the end shows that the check gave up before it sent
  // anything.
  world_.serve([&requests](const Request&, Connection&) { ++requests; });
  world_.settings.host = "updates.kiv.invalid";
  expect_failed("此版本没有更新服务 / This build has no update service");
  EXPECT_EQ(requests, 0);
}

TEST_F(UpdateCheck, AnAddressOffTheUpdateHostIsRefusedBeforeAnyRequest) {
  int requests = 0;
  world_.serve([&requests](const Request&, Connection&) { ++requests; });
  struct Case {
    const char* host;
    std::string_view message;
  };
  const Case cases[] = {
      {"updates test", "Invalid update endpoint"},
      {"updates.test:8443", "Untrusted update endpoint"},
      {"user@updates.test", "Untrusted update endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    world_.settings.host = c.host;
    expect_failed(c.message);
  }
  EXPECT_EQ(requests, 0);
}

TEST_F(UpdateCheck, NewerReleaseBecomesAvailableWithTheUpdatersHeaders) {
  const auto release = world_.release_for(testing::elf_bytes(1000));
  // The installer stays empty, so its path would answer 404; the check has to succeed from the
  // manifest alone.
  world_.publish(release, {});
  auto status = check();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->phase, "available");
  EXPECT_EQ(status->version, "0.2.7");
  EXPECT_EQ(status->notes, "Fixes");
  // The total comes from the size in the signed release, here the 1000 bytes of the installer, and
  // nothing has been downloaded yet.
  EXPECT_EQ(status->total, 1000u);
  EXPECT_EQ(status->error, std::nullopt);
  ASSERT_TRUE(updates_.release);
  EXPECT_EQ(*updates_.release, release);
  EXPECT_FALSE(updates_.busy);

  const auto requests = world_.server->requests();
  // Exactly one request: the check reads the manifest and leaves the installer for a later step.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/windows/stable.json");
  EXPECT_NE(requests[0].head.find("User-Agent: Kiv-Windows-Updater\r\n"), std::string::npos) << requests[0].head;
}

TEST_F(UpdateCheck, SameOrOlderReleaseIsCurrent) {
  for (const char* version : {"0.2.6", "0.2.5"}) {
    auto release = world_.release_for(testing::elf_bytes(100), version);
    // With the build equal to the running one, the release cannot pass as newer through its build
    // number, and the version is what varies between the two passes.
    release.build = "20261024.3018";  // the running build
    world_.publish(release, {});
    auto status = check();
    ASSERT_TRUE(status) << version << ": " << status.error();
    EXPECT_EQ(status->phase, "current") << version;
    EXPECT_EQ(status->version, std::nullopt);
    // The release was validly signed, yet it is not kept: only a newer one may be stored for a
    // download.
    EXPECT_FALSE(updates_.release);
  }
}

TEST_F(UpdateCheck, HttpStatusesAndRedirects) {
  // The Location line carries its own line end because it goes into the response head as extra
  // header text.
  auto redirect = [](std::string to) { return http_response(302, "", "Location: " + to + "\r\n"); };
  struct Case {
    const char* what;
    testing::Script script;
    std::string message;  // empty: the check succeeds
  };
  const auto release = world_.release_for(testing::elf_bytes(100));
  const std::string manifest = world_.manifest_for(release);
  const Case cases[] = {
      {"404", [](const Request&, Connection& c) { c.send(http_response(404, "")); },
       std::string("尚未发布 Windows 更新清单，请稍后重试 / No Windows update manifest has been published yet")},
      {"500", [](const Request&, Connection& c) { c.send(http_response(500, "")); }, unavailable(500)},
      {"204 with an empty body", [](const Request&, Connection& c) { c.send(http_response(204, "")); },
       std::string("更新清单格式无效 / Invalid update manifest")},
      {"redirect on the host",
       [&](const Request& r, Connection& c) {
         // The target is only a path, so the client has to resolve it against the address it asked
         // for before it can tell that it is on the update host.
         c.send(r.path == "/moved.json" ? http_response(200, manifest) : redirect("/moved.json"));
       },
       ""},
      {"redirect to another host",
       [&](const Request&, Connection& c) { c.send(redirect("https://mirror.test/windows/stable.json")); },
       unavailable(302)},
      {"redirect to http",
       [&](const Request&, Connection& c) { c.send(redirect("http://updates.test/windows/stable.json")); },
       unavailable(302)},
      {"four redirects",
       [&](const Request& r, Connection& c) {
         // Turns the path into a hop number: the manifest's own path is 0 and "/hop/3" gives 3,
         // since "/hop/" is five characters long. With four redirects the manifest comes from the
         // fifth address, the last one that the client requests.
         const int hop = r.path == "/windows/stable.json" ? 0 : std::stoi(r.path.substr(5));
         c.send(hop == 4 ? http_response(200, manifest) : redirect(fmt::format("/hop/{}", hop + 1)));
       },
       ""},
      {"five redirects",
       [&](const Request& r, Connection& c) {
         const int hop = r.path == "/windows/stable.json" ? 0 : std::stoi(r.path.substr(5));
         // The fifth address is /hop/4, and its redirect to /hop/5 is no longer followed. The
         // manifest waiting at hop 5 is never asked for, and the 302 itself becomes the error.
         c.send(hop == 5 ? http_response(200, manifest) : redirect(fmt::format("/hop/{}", hop + 1)));
       },
       unavailable(302)},
  };
  for (const auto& c : cases) {
    world_.serve(c.script);
    auto r = check();
    // An empty message marks the cases that must succeed; the others must fail with exactly the
    // message given.
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->phase, "available") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
      EXPECT_EQ(current_update_status(updates_).phase, "failed");
    }
  }
}

TEST_F(UpdateCheck, ManifestSizeLimit) {
  auto padded = [&](std::size_t size) {
    // A valid manifest with white space after it, up to the size.
    std::string text = world_.manifest_for(world_.release_for(testing::elf_bytes(100)));
    // Spaces after the JSON keep the manifest valid, so the size is all that differs between the
    // cases. This holds while the manifest is shorter than the size; resize would otherwise cut
    // it.
    text.resize(size, ' ');
    return text;
  };
  // 32,768 bytes is the largest size accepted, and the next case is one byte longer. Both announce
  // their length.
  answer_with(http_response(200, padded(32'768)));
  EXPECT_TRUE(check());

  answer_with(http_response(200, padded(32'769)));
  expect_failed("更新文件超过大小限制 / Update exceeds size limit");

  // Without an announced length the running total trips the limit.
  const std::string body = padded(32'769);
  // With no Content-Length, the end of the connection marks the end of the body, so the client
  // learns the size only by counting the pieces.
  world_.serve([body](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    c.send(body);
    c.close();
  });
  expect_failed("更新文件超过大小限制 / Update exceeds size limit");

  // An announced length over the limit fails before any body byte is sent.
  world_.serve([](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n");
    // Holds the connection open without a body, so the error can only come from the announced
    // 40000. The wait ends early when this server is stopped.
    c.pause(std::chrono::seconds(30));
  });
  expect_failed("更新文件超过大小限制 / Update exceeds size limit");
}

TEST_F(UpdateCheck, BrokenTransfers) {
  world_.settings.request_timeout = std::chrono::seconds(5);  // room for a loaded machine
  struct Case {
    const char* what;
    testing::Script script;
    std::string_view message;
  };
  // The messages divide at the blank line that ends the head. Before it, the service counts as not
  // reached, even if part of the head arrived; after it, the download counts as interrupted.
  const Case cases[] = {
      {"dropped before answering", [](const Request&, Connection& c) { c.close(); },
       "无法连接更新服务，请稍后重试 / Could not reach update service"},
      {"body shorter than announced",
       [](const Request&, Connection& c) {
         // Sends 9 of the 1000 announced bytes, so closing the connection cannot pass for a normal
         // end of the body.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"signed\"");
         c.close();
       },
       "下载中断，请重试 / Download interrupted; please retry"},
      {"head never finished",
       [](const Request&, Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Le");
         c.close();
       },
       "无法连接更新服务，请稍后重试 / Could not reach update service"},
      {"slow body",
       [](const Request&, Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{");
         // The pause is longer than the 5 second time-out set above, so the client gives up first.
         // The head and one byte have arrived by then, which makes this an interrupted download.
         c.pause(std::chrono::seconds(30));
       },
       "下载中断，请重试 / Download interrupted; please retry"},
      {"no answer at all", [](const Request&, Connection& c) { c.pause(std::chrono::seconds(30)); },
       "无法连接更新服务，请稍后重试 / Could not reach update service"},
  };
  for (const auto& c : cases) {
    world_.serve(c.script);
    SCOPED_TRACE(c.what);
    expect_failed(c.message);
  }
}

TEST_F(UpdateCheck, CertificateForAnotherNameOrFromAnotherAuthority) {
  world_.publish(world_.release_for(testing::elf_bytes(100)), {});
  // Another name, same authority.
  testing::TestPki other_name(world_.dir / "ca-other-name.pem", "mirror.test");
  // The right name from an authority the client does not trust.
  testing::TestPki other_ca(world_.dir / "ca-untrusted.pem", "updates.test");
  // Each pass has one fault only. The first trusts the authority that signed the certificate,
  // leaving the wrong name; the second has the right name but trusts only the world's own
  // authority.
  for (auto* pki : {&other_name, &other_ca}) {
    testing::TlsTestServer server(*pki, [](const Request&, Connection& c) { c.send(http_response(200, "{}")); });
    // Leads the client to this pass's server instead of the world's, while it still asks for
    // "updates.test" and checks the certificate against that name.
    world_.settings.connect_to = {server.connect_to("updates.test")};
    if (pki == &other_name)
      world_.settings.trusted_ca_file = other_name.ca_file();
    else
      world_.settings.trusted_ca_file = world_.pki.ca_file();
    expect_failed("无法连接更新服务，请稍后重试 / Could not reach update service");
    // The handshake fails before any HTTP is sent, so the server never sees a request.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(UpdateCheck, EnvelopeSignatureAndReleaseFailures) {
  const auto release = world_.release_for(testing::elf_bytes(100));
  const std::string text = testing::release_json(release);
  const std::string signature = world_.signer.sign(text);
  auto b64 = [](std::string_view s) {
    return encode_base64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Puts both Base64 parts into the envelope unchanged, so a case can break the encoding itself.
  auto raw_envelope = [](const std::string& signed_b64, const std::string& signature_b64) {
    return R"({"signed":")" + signed_b64 + R"(","signature":")" + signature_b64 + R"("})";
  };
  testing::TestSigner other;
  auto bad_release = release;
  // This release is signed with the right key further down, so the signature passes and only the
  // architecture is wrong.
  bad_release.architecture = "x86";
  const std::string bad_text = testing::release_json(bad_release);
  std::string unpadded = b64(text);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // A text whose length is a multiple of 3 has no padding to strip: 6 bytes give 8 characters,
  // which would still be valid. Dropping one leaves 7, which is not a whole number of groups of
  // four.
  if (unpadded.size() % 4 == 0) unpadded.pop_back();  // keep it invalid whatever the length
  struct Case {
    const char* what;
    std::string manifest;
    std::string_view message;
  };
  // The cases follow the order of the checks: the JSON envelope, its Base64 parts, the signature,
  // then the release inside. Each case is sound up to the step it aims at, since an earlier fault
  // would give another message. That is why "[1]" is properly signed: it has to get past the
  // signature to fail as a release.
  const Case cases[] = {
      {"not JSON", "signed", "更新清单格式无效 / Invalid update manifest"},
      {"a third key", R"({"signed":"","signature":"","extra":1})", "更新清单格式无效 / Invalid update manifest"},
      {"a repeated key", R"({"signed":"","signed":"","signature":""})", "更新清单格式无效 / Invalid update manifest"},
      {"a missing key", R"({"signed":""})", "更新清单格式无效 / Invalid update manifest"},
      {"trailing text", testing::envelope(text, signature) + "x", "更新清单格式无效 / Invalid update manifest"},
      {"signed not a string", R"({"signed":1,"signature":""})", "更新清单格式无效 / Invalid update manifest"},
      {"signed without padding", raw_envelope(unpadded, b64(signature)), "Invalid signed manifest"},
      {"signature not Base64", raw_envelope(b64(text), "%%%%"), "Invalid update signature"},
      {"signature not UTF-8", raw_envelope(b64(text), b64("\xff\xfe")), "Invalid update signature"},
      {"signature not minisign", raw_envelope(b64(text), b64("hello")), "更新签名无效 / Invalid update signature"},
      {"another key", testing::envelope(text, other.sign(text)),
       "更新验签失败，已停止 / Update signature verification failed"},
      {"legacy signature", testing::envelope(text, world_.signer.sign(text, "c", true)),
       "更新验签失败，已停止 / Update signature verification failed"},
      {"tampered release", testing::envelope(text + " ", signature),
       "更新验签失败，已停止 / Update signature verification failed"},
      {"release not JSON", testing::envelope("[1]", world_.signer.sign("[1]")),
       "更新平台或字段无效 / Invalid Windows release fields"},
      {"release does not fit", testing::envelope(bad_text, world_.signer.sign(bad_text)),
       "更新不适用于此应用 / Update is incompatible with this app"},
  };
  for (const auto& c : cases) {
    // Changes only the published text; the same server goes on answering, unlike in the tests that
    // replace the script.
    world_.publish_manifest(c.manifest);
    SCOPED_TRACE(c.what);
    expect_failed(c.message);
  }

  // Puts a valid manifest back, so that the unusable key is the only thing left that can fail.
  world_.publish_manifest(testing::envelope(text, signature));
  world_.settings.public_key = "not a key\n";
  expect_failed("Invalid embedded update key");
}

TEST_F(UpdateCheck, ANewCheckForgetsTheEarlierReleaseAlsoWhenItFails) {
  const auto release = world_.release_for(testing::elf_bytes(100));
  // The first check must succeed and store a release, or the later failure would have nothing to
  // forget.
  world_.publish(release, {});
  ASSERT_TRUE(check());
  ASSERT_TRUE(updates_.release);
  testing::TestSigner other;
  const std::string text = testing::release_json(release);
  world_.publish_manifest(testing::envelope(text, other.sign(text)));
  expect_failed("更新验签失败，已停止 / Update signature verification failed");
  const auto status = current_update_status(updates_);
  EXPECT_EQ(status.version, std::nullopt);
  // The size from the first check was 100, so a zero here shows that the old total was dropped as
  // well.
  EXPECT_EQ(status.total, 0u);
}

TEST_F(UpdateCheck, TheBuildsHostAndKeyAreUsable) {
  // These are the settings of the build itself, not the world's, so nothing here contacts a
  // server.
  const auto built = build_updater_settings();
  EXPECT_EQ(manifest_address(built), "https://" + built.host + "/windows/stable.json");
  ASSERT_TRUE(parse_url(manifest_address(built)));
  EXPECT_TRUE(parse_minisign_public_key(built.public_key));
  // A minisign public key is 42 bytes, which makes 56 Base64 characters; the count leaves one
  // more, enough for a line end.
  EXPECT_EQ(built.public_key.size(), 57u);
  EXPECT_EQ(built.connect_timeout, std::chrono::seconds(12));
  EXPECT_EQ(built.request_timeout, std::chrono::seconds(180));
  // The settings that the test world fills in to redirect the updater must all be unset in a
  // build.
  EXPECT_FALSE(built.trusted_ca_file || built.install_record || built.running_program || built.temporary_folder);
  EXPECT_TRUE(built.connect_to.empty());
}

}  // namespace
}  // namespace kiv::updater
