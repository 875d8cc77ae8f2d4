/*
 * Carries an update from signed manifest to running installer in three steps that share one
 * `Updates`. The check fetches the manifest, verifies its signature and stores a newer release;
 * the download needs that release, receives the installer into memory, verifies it and stores a
 * staged folder; the install needs both and verifies the bytes again before starting them. Each
 * step holds `busy` through a StepClaim, while the mutex guards the status, release and staged
 * folder. The check and the download leave the mutex free during transfers, so that progress can
 * be read meanwhile.
 */
#include "updater/update_steps.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "context/build_info.hpp"
#include "core/base/endpoint.hpp"
#include "core/base/utf8.hpp"
#include "updater/install_location.hpp"
#include "updater/minisign.hpp"
#include "updater/release_rules.hpp"
#include "updater/staging.hpp"
#include "updater/update_client.hpp"
#include "updater/update_messages.hpp"
#include "updater/version_rules.hpp"

namespace kiv::updater {

namespace {

// Ends the step (clears `busy` and `installing`) when it goes out of scope,
// unless told to keep both set.
class StepClaim {
 public:
  // Construct only after claim_update_step has succeeded; otherwise the destructor would clear the
  // flags of the step that really holds them.
  explicit StepClaim(Updates& updates) : updates_(updates) {}
  ~StepClaim() {
    if (!kept_) end_update_step(updates_);
  }
  StepClaim(const StepClaim&) = delete;
  StepClaim& operator=(const StepClaim&) = delete;
  void keep() { kept_ = true; }

 private:
  Updates& updates_;
  bool kept_ = false;
};

std::string unavailable(long status) { return fmt::format("{}{})", msg::kUnavailablePrefix, status); }

// Takes `updates.mutex` through record_update_failure, so callers must not hold it. The template
// parameter lets the same helper serve steps with other result types.
template <class T = UpdateStatus>
Result<T> failed(Updates& updates, std::string_view message) {
  record_update_failure(updates, message);
  return fail(std::string(message));
}

// Returns errors without recording them; check_update_manifest does that. The first callback
// judges the response head and the second collects the body, and a text returned from either comes
// back as `refused` with that message.
Result<std::string> fetch_manifest(Updates& updates, const UpdaterSettings& settings, const std::string& address) {
  auto client = build_updater_client(settings);
  if (!client) return fail(client.error());
  std::string body;
  const auto outcome = (*client)->get(
      address,
      [](const ResponseHead& head) -> std::optional<std::string> {
        if (head.status == 404) return std::string(msg::kNoManifest);
        if (head.status < 200 || head.status > 299) return unavailable(head.status);
        if (head.content_length && *head.content_length > kManifestLimit) return std::string(msg::kTooLarge);
        return std::nullopt;
      },
      [&body](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
        // The announced length may be absent, so the running total is checked as well. With 32,000
        // bytes held, a piece of 1,000 would make 33,000, above 32,768, and is refused before it
        // is appended.
        if (body.size() + piece.size() > kManifestLimit) return std::string(msg::kTooLarge);
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return std::nullopt;
      },
      updates.quit.get_token());
  switch (outcome.end) {
    case FetchEnd::complete: return body;
    case FetchEnd::refused: return fail(outcome.message);
    case FetchEnd::no_response: return fail(std::string(msg::kUnreachable));
    case FetchEnd::broke_off:
    case FetchEnd::stopped: break;
  }
  return fail(std::string(msg::kInterrupted));
}

struct Envelope {
  std::string signed_text;
  std::string signature;
};

Result<Envelope> parse_envelope(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  json::Reader r(*doc, doc->root(), json::Unknown::refuse);
  Envelope e;
  e.signed_text = r.string("signed");
  e.signature = r.string("signature");
  // The two reads above are not checked one by one; a failure in them surfaces here, so the
  // envelope must not be used before this call.
  if (auto s = r.finish(); !s) return fail(s.error());
  return e;
}

// Steps of the check from the manifest's bytes to a compatible release.
Result<Release> read_signed_release(std::string_view body, const UpdaterSettings& settings) {
  auto refuse = [](std::string_view message) -> Result<Release> { return fail(std::string(message)); };
  auto envelope = parse_envelope(body);
  if (!envelope) return refuse(msg::kInvalidManifest);
  // The signature covers these decoded bytes, not the Base64 text, and the release is later parsed
  // from the same buffer.
  auto signed_bytes = decode_base64(envelope->signed_text);
  if (!signed_bytes) return refuse(msg::kInvalidSignedManifest);
  auto signature_bytes = decode_base64(envelope->signature);
  if (!signature_bytes) return refuse(msg::kInvalidSignatureEncoding);
  const std::string signature_text(signature_bytes->begin(), signature_bytes->end());
  if (!utf8::is_valid(signature_text)) return refuse(msg::kInvalidSignatureEncoding);
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return refuse(msg::kInvalidSignature);
  auto key = parse_minisign_public_key(settings.public_key);
  if (!key) return refuse(msg::kInvalidKey);
  // Must come before parse_release, so that no release field is interpreted until the signature
  // over it has been verified.
  if (!verify_minisign(*key, *signature, *signed_bytes)) return refuse(msg::kVerificationFailed);
  auto release =
      parse_release(std::string_view(reinterpret_cast<const char*>(signed_bytes->data()), signed_bytes->size()));
  if (!release) return refuse(msg::kInvalidReleaseFields);
  if (auto s = check_release_compatibility(*release, settings.host); !s) return fail(s.error());
  return release;
}

bool dictation_under_way(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::preparing:
    case SessionPhase::listening:
    case SessionPhase::processing:
    case SessionPhase::awaiting_correction:
    case SessionPhase::ready:
    case SessionPhase::delivering: return true;
    case SessionPhase::idle:
    case SessionPhase::completed:
    case SessionPhase::cancelled:
    case SessionPhase::failed: return false;
  }
  // Reached only by a value outside the listed phases. Counting it as under way makes the install
  // refuse rather than interrupt a dictation. The switch has no default, which lets the compiler
  // warn about a phase that is not listed.
  return true;
}

// The installer as it arrives: one mapping of its announced size, backed by
// huge pages where the system allows, so that filling it costs a few page
// faults rather than one per 4 KiB.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::size_t capacity) : capacity_(capacity) {
    // mmap rejects a length of zero, so an empty buffer stays without a mapping.
    if (capacity_ == 0) return;
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      capacity_ = 0;
      return;
    }
    (void)::madvise(p, capacity_, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(p);
  }
  ~ReceiveBuffer() {
    if (data_) ::munmap(data_, capacity_);
  }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  bool mapped() const { return data_ != nullptr || capacity_ == 0; }
  std::size_t size() const { return size_; }
  // False when the bytes do not fit.
  bool append(std::span<const std::uint8_t> piece) {
    // `size_` never exceeds `capacity_`, so the subtraction cannot wrap, whereas adding the sizes
    // could overflow. With a capacity of 100 and 80 held, a piece of 30 exceeds the remaining 20
    // and nothing is copied.
    if (piece.size() > capacity_ - size_) return false;
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Owns the descriptor, so that each early return after the open in install_staged_update closes
// it.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<UpdateStatus> check_update_manifest(Updates& updates, const UpdaterSettings& settings) {
  if (!claim_update_step(updates)) return fail(std::string(msg::kInProgress));
  StepClaim claim(updates);
  {
    std::lock_guard lock(updates.mutex);
    // Forgets the earlier result before anything can fail: after a failed check there is no
    // release to download and nothing staged to install. Resetting `staged` also deletes its
    // folder unless that was released.
    updates.status = UpdateStatus{};
    updates.release.reset();
    updates.staged.reset();
    updates.status.phase = "checking";
  }
  const std::string running_version = kAppVersion;
  const std::string running_build = kAppBuild;

  const std::string address = manifest_address(settings);
  auto url = parse_url(address);
  if (!url) return failed(updates, msg::kInvalidEndpoint);
  if (!is_update_host(*url, settings.host)) return failed(updates, msg::kUntrustedEndpoint);

  auto body = fetch_manifest(updates, settings, address);
  if (!body) return failed(updates, body.error());
  auto release = read_signed_release(*body, settings);
  if (!release) return failed(updates, release.error());
  auto newer = is_newer_release(release->version, release->build, running_version, running_build);
  if (!newer) return failed(updates, newer.error());

  std::lock_guard lock(updates.mutex);
  if (*newer) {
    updates.status.phase = "available";
    updates.status.version = release->version;
    updates.status.notes = release->notes;
    updates.status.total = release->size;
    // Moved last, because the lines above still read from `release`.
    updates.release = std::move(*release);
  } else {
    updates.status.phase = "current";
  }
  return updates.status;
}

Result<UpdateStatus> download_update_installer(Updates& updates, const UpdaterSettings& settings,
                                               const BlockingRunner& blocking) {
  if (!claim_update_step(updates)) return fail(std::string(msg::kInProgress));
  StepClaim claim(updates);
  Release release;
  {
    std::lock_guard lock(updates.mutex);
    // Returned without recording a failure, so the phase shown before the call stays as it was.
    if (!updates.release) return fail(std::string(msg::kCheckFirst));
    // Works on a copy, so that the mutex need not be held during the transfer.
    release = *updates.release;
    updates.staged.reset();
    updates.status.phase = "downloading";
    updates.status.error.reset();
    updates.status.downloaded = 0;
  }
  // The location itself is not used here. Resolving it now ends the step before any transfer if
  // the installation cannot be updated; install_staged_update resolves it again for the
  // installer's arguments.
  if (auto location = resolve_install_location(settings); !location) return failed(updates, location.error());
  auto url = parse_url(release.url);
  if (!url) return failed(updates, msg::kInvalidUpdateUrl);
  if (!is_update_host(*url, settings.host)) return failed(updates, msg::kUntrustedDownload);
  auto client = build_updater_client(settings);
  if (!client) return failed(updates, client.error());

  // The release was checked: its size is at most kMaxInstallerSize.
  ReceiveBuffer installer(static_cast<std::size_t>(std::min(release.size, kMaxInstallerSize)));
  if (!installer.mapped()) return failed(updates, msg::kDownloadFailed);
  const auto outcome = (*client)->get(
      release.url,
      [&release](const ResponseHead& head) -> std::optional<std::string> {
        if (head.status < 200 || head.status > 299) return unavailable(head.status);
        // Refuses early when the announced length is too large; when none is announced, the
        // buffer's capacity stops an overlong body.
        if (head.content_length && *head.content_length > release.size) return std::string(msg::kTooLarge);
        return std::nullopt;
      },
      [&](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
        if (!installer.append(piece)) return std::string(msg::kTooLarge);
        // Held only to publish the counter, so that status readers wait for one assignment and not
        // for the network.
        std::lock_guard lock(updates.mutex);
        updates.status.downloaded = installer.size();
        return std::nullopt;
      },
      updates.quit.get_token());
  switch (outcome.end) {
    case FetchEnd::complete: break;
    case FetchEnd::refused: return failed(updates, outcome.message);
    case FetchEnd::no_response: return failed(updates, msg::kDownloadFailed);
    case FetchEnd::broke_off:
    case FetchEnd::stopped: return failed(updates, msg::kInterrupted);
  }
  // Runs on the bytes in memory, before stage_update_installer is given them.
  if (auto s = verify_installer(installer.bytes(), release); !s) return failed(updates, s.error());

  // Capturing by reference works because run_and_wait does not return until the task has answered
  // or been dropped. The answer has two layers: an empty optional means that the task gave no
  // result, and an error in the inner Result is staging's own failure.
  auto staged = run_and_wait<Result<StagedFolder>>(
      blocking, [&] { return stage_update_installer(installer.bytes(), release, settings); });
  if (!staged) return failed(updates, msg::kPreparationInterrupted);
  if (!*staged) return failed(updates, staged->error());

  std::lock_guard lock(updates.mutex);
  updates.staged = std::move(**staged);
  updates.status.phase = "ready";
  return updates.status;
}

Status install_staged_update(Updates& updates, const UpdaterSettings& settings,
                             const std::function<SessionPhase()>& dictation_phase, ports::ImageStarter& starter) {
  if (!claim_update_step(updates)) return fail(std::string(msg::kInProgress));
  StepClaim claim(updates);
  // Set before the phase is read: from here on no dictation can begin.
  updates.installing.store(true);
  // Leaves the status and the staged folder untouched, so the install can be tried again after the
  // dictation. StepClaim clears `installing` on the way out.
  if (dictation_under_way(dictation_phase())) return fail(std::string(msg::kFinishDictation));

  // Held until the function returns, so release, staged folder and status cannot change between
  // the checks and the hand-over.
  std::unique_lock lock(updates.mutex);
  if (!updates.release || !updates.staged) return fail(std::string(msg::kDownloadFirst));
  // Writes the status directly, since record_update_failure would lock the mutex that is already
  // held here.
  auto failed_here = [&](std::string_view message) -> Status {
    updates.status.phase = "failed";
    updates.status.error = std::string(message);
    return fail(std::string(message));
  };

  const auto installer = updates.staged->path() / kStagedInstallerName;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the installer fails the
  // regular-file test.
  if (::lstat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed_here(msg::kInvalidStagedInstaller);
  // O_NOFOLLOW repeats the link refusal at the open itself, because the path could change after
  // lstat. The fstat below then examines the opened file rather than the path.
  const int fd = ::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed_here(msg::kStagedChanged);
  FileCloser closer(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed_here(msg::kStagedChanged);

  auto image = starter.seal(fd, static_cast<std::size_t>(kMaxInstallerSize) + 1);
  if (!image) return failed_here(msg::kCannotReadStaged);
  // Verifies the sealed image and not the file; the same image goes to `starter.start`, so a later
  // change to the file does not affect what was checked.
  if (auto s = verify_installer((*image)->bytes(), *updates.release); !s) return failed_here(s.error());
  auto folder = resolve_install_location(settings);
  if (!folder) return failed_here(folder.error());
  auto folder_text = install_folder_text(*folder);
  if (!folder_text) return failed_here(folder_text.error());

  const std::vector<std::string> argv{installer.string(), "/UPDATE", "/P", "/R", "/D=" + *folder_text};
  // A failed start keeps the release and the staged folder, so the install can be called again
  // without another download.
  if (auto s = starter.start(**image, argv); !s) return failed_here(msg::kCannotStartInstaller);

  (void)updates.staged->release();
  // release() has just marked the folder to be kept, so destroying its owner here leaves the files
  // on disk for the installer.
  updates.staged.reset();
  updates.status.phase = "installing";
  updates.status.error.reset();
  // Comes only after the start succeeded. Every earlier return lets StepClaim clear both flags;
  // from here on, further steps are refused as already in progress.
  claim.keep();
  return {};
}

}  // namespace kiv::updater
