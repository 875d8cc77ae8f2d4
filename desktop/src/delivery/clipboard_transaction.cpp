/*
 * Puts text on the clipboard together with a random 16-byte marker and gives the earlier content
 * back later, as long as the marker and the ownership epoch still match. write_transaction saves,
 * writes and proves the result; restore_after_paste parks the transaction in the single pending_
 * slot, and the watcher thread restores it through poll_pending. lock_ serialises the transactions
 * and pending_mutex_ guards the slot; where both are held, lock_ is taken first.
 */
#include "delivery/clipboard_transaction.hpp"

#include "core/base/utf8.hpp"
#include "delivery/delivery_texts.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;
using ports::ClipboardItem;
using ports::Selection;

namespace {

std::string marker_bytes(const std::array<std::uint8_t, 16>& marker) {
  return std::string(reinterpret_cast<const char*>(marker.data()), marker.size());
}

// The callback cannot end the walk early, so the flag is only ever cleared: "é" (U+00E9) keeps it
// set, "中" (U+4E2D) clears it.
bool is_latin1(std::string_view text) {
  bool ok = true;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp > 0xFF) ok = false;
  });
  return ok;
}

// Needs a text that is_latin1 accepted, because the cast keeps just the low byte: "é", two bytes
// in UTF-8, becomes the single byte E9.
std::string to_latin1(std::string_view text) {
  std::string out;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(static_cast<char>(cp)); });
  return out;
}

// The length is spelled out because a view made from the bare literal would stop at the NUL: 25
// characters plus the NUL make 26.
constexpr std::string_view kSyntheticHtml{"Kiv synthetic HTML format\0", 26};

}  // namespace

std::vector<ClipboardItem> text_items(std::string_view text) {
  std::vector<ClipboardItem> items;
  items.push_back({"UTF8_STRING", "UTF8_STRING", 8, std::string(text)});
  items.push_back({"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, std::string(text)});
  // STRING means Latin-1 on X11, so a text with even one character above U+00FF is offered without
  // this target.
  if (is_latin1(text)) items.push_back({"STRING", "STRING", 8, to_latin1(text)});
  return items;
}

// ---- clipboard layer -------------------------------------------------------

ClipboardLayer::ClipboardLayer(DeliveryEnvironment& env) : env_(env) {
  // Started in the constructor body, when the other members already exist. The predicate never
  // holds, so each wait ends after 50 ms or on a stop request; the local mutex guards nothing and
  // is there because the wait needs a lock.
  watcher_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, 50ms, [] { return false; });
      if (stop.stop_requested()) break;
      if (has_pending()) poll_pending();
    }
  });
}

ClipboardLayer::~ClipboardLayer() {
  // watcher_ is the last member, so it is destroyed and joined first, while the locks and the slot
  // it uses still exist.
  watcher_.request_stop();
  wake_.notify_all();
}

// Takes no lock itself: write_transaction and check_synthetic call it with lock_ held, and that
// mutex is not recursive. The limits are inclusive: 64 entries pass, 65 fail.
Result<std::vector<ClipboardItem>> ClipboardLayer::backup(Selection selection) {
  auto items = env_.clipboard.backup(selection);
  if (!items) return fail(items.error());
  if (items->size() > kMaxBackupEntries) return fail(std::string(kClipboardFormatUnsupported));
  std::size_t total = 0;
  for (const auto& item : *items) total += item.data.size();
  if (total > kMaxBackupBytes) return fail(std::string(kClipboardBackupTooLarge));
  return items;
}

Result<ClipboardTransaction> ClipboardLayer::write_transaction(Selection selection, std::string_view text,
                                                               const std::function<Status()>& recheck) {
  std::unique_lock lock(lock_);
  // A restore still waiting comes first, so that the backup below sees the user's content and not
  // the text of the paste before.
  settle_pending_locked();
  // A transaction still under way (written, its keys not yet answered) may
  // hold the clipboard: then the user's content is its backup, not what the
  // clipboard holds now (that one then finds the clipboard changed and
  // leaves the restore to this one).
  const bool ours = last_written_ && last_written_->selection == selection && intact_locked(*last_written_);
  auto saved = ours ? Result<std::vector<ClipboardItem>>(last_written_->backup) : backup(selection);
  if (!saved) return fail(saved.error());
  ClipboardTransaction tx;
  tx.selection = selection;
  tx.backup = std::move(*saved);
  env_.random.fill(tx.marker);
  // Asked after the backup and right before the clipboard is taken, so a refusal leaves the
  // current content in place.
  if (recheck) {
    if (auto ok = recheck(); !ok) return fail(ok.error());
  }
  auto items = text_items(text);
  items.push_back({std::string(kMarkerTarget), std::string(kMarkerTarget), 8, marker_bytes(tx.marker)});
  auto epoch = env_.clipboard.own(selection, std::move(items));
  if (!epoch) return fail(std::string(ports::own_failure_text(epoch.error())));
  // Proof: still ours, and a real conversion gives the marker and the text.
  if (env_.clipboard.epoch(selection) != *epoch ||
      !env_.clipboard.data_equals(selection, std::string(kMarkerTarget), marker_bytes(tx.marker)) ||
      !env_.clipboard.data_equals(selection, "UTF8_STRING", std::string(text)))
    return fail(std::string(kClipboardChanged));
  tx.epoch = *epoch;
  // Recorded only after the proof, since the next call may inherit this backup instead of reading
  // the clipboard.
  last_written_ = tx;
  return tx;
}

bool ClipboardLayer::intact_locked(const ClipboardTransaction& tx) {
  return env_.clipboard.epoch(tx.selection) == tx.epoch &&
         env_.clipboard.data_equals(tx.selection, std::string(kMarkerTarget), marker_bytes(tx.marker));
}

bool ClipboardLayer::intact(const ClipboardTransaction& tx) {
  std::unique_lock lock(lock_);
  return intact_locked(tx);
}

// Answers false and writes nothing when the clipboard has changed since, so a newer copy by the
// user survives. The caller holds lock_.
bool ClipboardLayer::restore_locked(const ClipboardTransaction& tx) {
  if (!intact_locked(tx)) return false;
  return env_.clipboard.own(tx.selection, tx.backup).has_value();
}

bool ClipboardLayer::restore(const ClipboardTransaction& tx) {
  std::unique_lock lock(lock_);
  return restore_locked(tx);
}

void ClipboardLayer::restore_after_paste(ClipboardTransaction tx, std::uint32_t target_pid) {
  std::unique_lock lock(lock_);
  // There is one slot, so an older restore is settled before the slot is reused. The 3 s limit
  // counts from this call.
  settle_pending_locked();
  std::lock_guard guard(pending_mutex_);
  pending_ = Pending{std::move(tx), target_pid, env_.windows.now()};
}

bool ClipboardLayer::has_pending() {
  std::lock_guard guard(pending_mutex_);
  return pending_.has_value();
}

void ClipboardLayer::settle_pending_locked() {
  std::optional<Pending> pending;
  {
    std::lock_guard guard(pending_mutex_);
    pending.swap(pending_);
  }
  if (pending) restore_locked(pending->tx);
}

void ClipboardLayer::poll_pending() {
  std::array<std::uint8_t, 16> marker{};
  {
    std::lock_guard guard(pending_mutex_);
    if (!pending_) return;
    const auto now = env_.windows.now();
    bool due = now - pending_->keys_sent >= 3s;
    if (!due) {
      auto fetch = env_.clipboard.last_text_fetch(pending_->tx.selection, pending_->tx.epoch);
      // A process id of 0 on either side matches any process. With the start at 0 s and a fetch at
      // 1.0 s the restore is due from 1.3 s; without a fetch, from 3 s.
      due = fetch && (pending_->pid == 0 || fetch->pid == 0 || fetch->pid == pending_->pid) && now - fetch->at >= 300ms;
    }
    if (!due) return;
    marker = pending_->tx.marker;
  }
  // pending_mutex_ is released before waiting here, because other methods take it while holding
  // lock_ and the two orders could deadlock. The slot may change meanwhile, so the marker must
  // still be the one judged due.
  std::unique_lock lock(lock_);
  std::optional<Pending> pending;
  {
    std::lock_guard guard(pending_mutex_);
    if (pending_ && pending_->tx.marker == marker) pending.swap(pending_);
  }
  if (pending) restore_locked(pending->tx);
}

Status ClipboardLayer::copy_text(std::string_view text) {
  std::unique_lock lock(lock_, std::defer_lock);
  // The user interface thread never waits for a running transaction; it answers busy instead.
  if (env_.on_main_thread()) {
    if (!lock.try_lock()) return fail(std::string(kClipboardBusy));
  } else {
    lock.lock();
  }
  {
    // Dropped rather than restored: the copied text is meant to stay.
    std::lock_guard guard(pending_mutex_);
    pending_.reset();
  }
  auto epoch = env_.clipboard.own(Selection::clipboard, text_items(text));
  if (!epoch) {
    if (epoch.error() == ports::OwnFailure::owner_unavailable) return fail(std::string(kClipboardOwnerUnavailable));
    return fail(std::string(kClipboardWriteFailedBilingual));
  }
  return {};
}

Status ClipboardLayer::seed_synthetic(std::string_view text) {
  std::unique_lock lock(lock_);
  settle_pending_locked();
  auto items = text_items(text);
  items.push_back({"text/html", "text/html", 8, std::string(kSyntheticHtml)});
  auto epoch = env_.clipboard.own(Selection::clipboard, std::move(items));
  if (!epoch) return fail(std::string(ports::own_failure_text(epoch.error())));
  return {};
}

Result<bool> ClipboardLayer::check_synthetic(std::string_view text, bool with_html) {
  std::unique_lock lock(lock_);
  auto items = backup(Selection::clipboard);
  if (!items) return fail(items.error());
  bool has_text = false;
  bool has_html = false;
  for (const auto& item : *items) {
    if (item.target == "UTF8_STRING" && item.data.starts_with(text)) has_text = true;
    if (item.target == "text/html" && item.data.size() > 25 && item.data.starts_with(kSyntheticHtml)) has_html = true;
  }
  return has_text && (!with_html || has_html);
}

void ClipboardLayer::hand_over() {
  std::unique_lock lock(lock_);
  // Settled first, so that the user's content is handed over and not a pasted text awaiting its
  // restore.
  settle_pending_locked();
  env_.clipboard.hand_over();
}

}  // namespace kiv::delivery
