#pragma once
// The system clipboard as selections: CLIPBOARD, and PRIMARY for the
// terminals that paste it. Each item is one target with its data; the owner
// of a selection serves its items until someone else takes it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "ports/window_system.hpp"

namespace kiv::ports {

// The clipboard's refusals, as the delivery layer shows them.
inline constexpr std::string_view kClipboardOwnerUnavailable = "Clipboard owner unavailable";
inline constexpr std::string_view kClipboardBusyRetained =
    "剪贴板正被占用，结果已保留 / Clipboard busy; result retained";
inline constexpr std::string_view kClipboardFormatUnsupported =
    "剪贴板格式无法安全备份，结果已保留，请复制后手动粘贴 / Clipboard format unsupported; copy the result";
inline constexpr std::string_view kClipboardFormatUnreadable = "剪贴板格式暂不可读取";
inline constexpr std::string_view kClipboardBackupTooLarge = "剪贴板备份超过限制，结果已保留";
inline constexpr std::string_view kClipboardWriteFailed = "无法写入剪贴板";

enum class Selection { clipboard, primary };

// Why a selection could not be taken: no clipboard connection at all, or the
// server refused or never confirmed the ownership.
enum class OwnFailure : std::uint8_t { owner_unavailable, write_failed };

// The refusal as the delivery layer shows it.
constexpr std::string_view own_failure_text(OwnFailure failure) {
  return failure == OwnFailure::owner_unavailable ? kClipboardOwnerUnavailable : kClipboardWriteFailed;
}

struct ClipboardItem {
  std::string target;  // the format's name ("UTF8_STRING", "text/html", ...)
  std::string type;    // the type the data came in (usually the target)
  int format = 8;      // element size in bits: 8, 16 or 32
  std::string data;
  bool operator==(const ClipboardItem&) const = default;
};

// Who owned the selection since when: a new copy gives a new epoch.
struct ClipboardEpoch {
  std::uint64_t owner = 0;
  std::uint64_t time = 0;
  bool operator==(const ClipboardEpoch&) const = default;
};

// A conversion of our own data that another client asked for.
struct ClipboardFetch {
  std::uint32_t pid = 0;
  MonotonicTime at;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Every item the current owner offers (the clipboard's own bookkeeping
  // targets left out); an empty list when nobody owns the selection. Errors
  // carry the backup messages of the delivery layer.
  virtual Result<std::vector<ClipboardItem>> backup(Selection selection) = 0;
  // Takes the selection and serves `items`; answers the new epoch.
  virtual std::expected<ClipboardEpoch, OwnFailure> own(Selection selection, std::vector<ClipboardItem> items) = 0;
  virtual ClipboardEpoch epoch(Selection selection) = 0;
  // Whether converting `target` now gives data starting with `bytes`.
  virtual bool data_equals(Selection selection, const std::string& target, const std::string& bytes) = 0;
  // The latest conversion of a text target served under `epoch`.
  virtual std::optional<ClipboardFetch> last_text_fetch(Selection selection, ClipboardEpoch epoch) = 0;
  // At exit: hands what we own to a running clipboard manager.
  virtual void hand_over() = 0;
};

}  // namespace kiv::ports
