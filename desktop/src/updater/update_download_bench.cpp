// A 50 MB installer from the loopback HTTPS server: the whole download step
// (receive, verify twice, stage with fsync) against plain libcurl writing the
// same address into a file in the same folder and flushing it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "updater/release_rules.hpp"
#include "updater/staging.hpp"
#include "updater/testing/update_fixture.hpp"
#include "updater/update_client.hpp"
#include "updater/update_steps.hpp"

namespace kiv::updater {
namespace {

constexpr std::size_t kInstallerSize = 50'000'000;

// World shared by the benchmarks: a private folder, a loopback server and a published installer of
// the full size. The folder is declared first because the world is built inside it.
struct Bench {
  Bench() : dir(make_dir()), world(dir) {
    installer = testing::elf_bytes(kInstallerSize);
    release = world.release_for(installer);
    world.publish(release, installer);
  }
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-update-bench-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so the string returned below is the real
    // folder name. Without a folder nothing can be measured, so the program aborts.
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }
  ~Bench() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  testing::UpdateWorld world;
  std::vector<std::uint8_t> installer;
  Release release;
};

// Built on the first call and kept until the program ends, so the 50 MB installer is generated and
// published once, though the first caller pays for it before its timed loop.
Bench& bench() {
  static Bench b;
  return b;
}

void DownloadStep(benchmark::State& state) {
  auto& b = bench();
  Updates updates;
  for (auto _ : state) {
    state.PauseTiming();
    // Sets the release directly in place of a check, and drops the previous staged folder, both
    // with the clock stopped so that neither counts towards the step.
    updates.release = b.release;
    updates.staged.reset();
    state.ResumeTiming();
    auto status = download_update_installer(updates, b.world.settings,
                                            [](std::function<void()> task) { std::thread(std::move(task)).join(); });
    if (!status || status->phase != "ready") state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerSize));
}

// The parts of the step on their own: one verification, and the staging
// (verification again, write and flush).
void VerifyInstaller(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    if (!verify_installer(b.installer, b.release)) state.SkipWithError("not verified");
  }
}

void StageInstaller(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    auto staged = stage_update_installer(b.installer, b.release, b.world.settings);
    if (!staged) state.SkipWithError("not staged");
    state.PauseTiming();
    // Assigning an error destroys the staged folder held by the result. Doing so while the clock
    // is paused keeps the deletion out of the figure.
    staged = fail("discarded");
    state.ResumeTiming();
  }
}

// Measures the update client alone: the pieces are counted and thrown away, with no buffering,
// verification or disk writes. Building the client is part of the timed loop.
void ClientOnly(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    auto client = build_updater_client(b.world.settings);
    std::size_t total = 0;
    // An empty optional from either callback lets the transfer go on; a string would be an error
    // that ends it.
    auto outcome = (*client)->get(
        b.release.url, [](const ResponseHead&) { return std::optional<std::string>(); },
        [&](std::span<const std::uint8_t> piece) {
          total += piece.size();
          return std::optional<std::string>();
        },
        {});
    if (outcome.end != FetchEnd::complete || total != kInstallerSize) state.SkipWithError("failed");
  }
}

// Write callback for libcurl. `write` may take fewer bytes than offered, so it loops until the
// block is out. Returning 0 for a non-empty block differs from the size offered, which makes
// libcurl abort the transfer.
std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  std::size_t done = 0;
  while (done < size * count) {
    const ssize_t n = ::write(fd, data + done, size * count - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PlainCurlToFile(benchmark::State& state) {
  auto& b = bench();
  const auto file = *b.world.settings.temporary_folder / "plain.bin";
  // Sends the connection for the release's host to the loopback server, while the address and the
  // certificate check keep the original host name. The list must live until the last transfer is
  // done.
  curl_slist* connect_to = curl_slist_append(nullptr, b.world.settings.connect_to.front().c_str());
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, b.release.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, b.world.settings.trusted_ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    // The asterisk turns proxies off for all hosts, so a proxy set in the environment cannot
    // distort the baseline.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_fd);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    ::fsync(fd);
    ::close(fd);
    if (rc != CURLE_OK) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(file);
  curl_slist_free_all(connect_to);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerSize));
}

// One iteration per run, repeated five times, gives five separate figures per benchmark.
// Wall-clock time is used because much of the work is waiting or happens on other threads, which
// this thread's CPU time would miss.
BENCHMARK(PlainCurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(ClientOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(VerifyInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(StageInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(DownloadStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace kiv::updater

BENCHMARK_MAIN();
