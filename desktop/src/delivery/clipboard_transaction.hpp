#pragma once
// The clipboard transaction: backup, write with a private marker, intact
// test and restore, with the restore after a paste once the target fetched
// the text; and the clipboard's copy action and synthetic test texts.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/result.hpp"
#include "delivery/delivery_environment.hpp"

namespace kiv::delivery {

inline constexpr std::size_t kMaxBackupEntries = 64;
inline constexpr std::size_t kMaxBackupBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPasteBytes = 0x80000;

struct ClipboardTransaction {
  std::array<std::uint8_t, 16> marker{};
  std::vector<ports::ClipboardItem> backup;
  ports::ClipboardEpoch epoch;
  ports::Selection selection = ports::Selection::clipboard;
};

// The text items of a clipboard text.
std::vector<ports::ClipboardItem> text_items(std::string_view utf8);

class ClipboardLayer {
 public:
  explicit ClipboardLayer(DeliveryEnvironment& env);
  ~ClipboardLayer();

  Result<std::vector<ports::ClipboardItem>> backup(ports::Selection selection);
  Result<ClipboardTransaction> write_transaction(ports::Selection selection, std::string_view text,
                                                 const std::function<Status()>& recheck);
  bool intact(const ClipboardTransaction& tx);
  bool restore(const ClipboardTransaction& tx);
  // A paste went out with `tx` on the clipboard: restore it once the
  // target's process fetched the text and things stayed quiet, or after 3 s.
  void restore_after_paste(ClipboardTransaction tx, std::uint32_t target_pid);
  // Runs a due pending restore; the watcher calls it, tests may too.
  void poll_pending();
  bool has_pending();

  // The copy action's write (the text already checked).
  Status copy_text(std::string_view text);
  // The input self-test's synthetic clipboard.
  Status seed_synthetic(std::string_view text);
  Result<bool> check_synthetic(std::string_view text, bool with_html);
  // At exit: what we own goes to a clipboard manager.
  void hand_over();

 private:
  struct Pending {
    ClipboardTransaction tx;
    std::uint32_t pid = 0;
    ports::MonotonicTime keys_sent;
  };
  bool intact_locked(const ClipboardTransaction& tx);
  bool restore_locked(const ClipboardTransaction& tx);
  void settle_pending_locked();

  DeliveryEnvironment& env_;
  std::timed_mutex lock_;
  std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  std::optional<ClipboardTransaction> last_written_;  // under lock_
  std::condition_variable_any wake_;
  std::jthread watcher_;
};

}  // namespace kiv::delivery
