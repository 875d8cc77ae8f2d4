/*
 * Keeps the wording of the delivery layer's refusals and failures in one place as compile-time
 * string views, so reporting code wraps them in std::string. Texts shared with the ports are
 * imported by using declarations, which gives both layers the same wording.
 */
#pragma once
// The texts the delivery layer answers with; the callers show them as given.
#include <string_view>

#include "ports/clipboard.hpp"

namespace kiv::delivery {

inline constexpr std::string_view kUnverifiable =
    "无法验证原输入框或光标，结果已保留供复制 / Original input or caret could not be verified; copy the result";
// The screen test compares an answer with this wording letter by letter, so the two must change
// together.
inline constexpr std::string_view kReceiptNotConfirmed =
    "输入框未确认完整接收，请检查原文后复制，避免重复 / Receipt not confirmed; inspect the original field before copying to "
    "avoid duplication";
inline constexpr std::string_view kNoExternalFocus =
    "当前没有可用的外部输入位置，请复制历史结果 / No external input focus; copy the saved result";
inline constexpr std::string_view kInvalidInputText = "输入文字无效";
inline constexpr std::string_view kReleaseKeys = "请松开按键，结果已保留";
inline constexpr std::string_view kKeysChanged = "按键状态变化，结果已保留";
inline constexpr std::string_view kPasteNotConfirmed =
    "粘贴接收未确认，请检查原框后复制；不会自动重试 / Paste not confirmed; inspect before copying";

// These four begin with a space because they are endings to be joined to another text.
inline constexpr std::string_view kSnapshotChanged = " (snapshot changed)";
inline constexpr std::string_view kFocusedFieldChanged = " (focused field changed)";
inline constexpr std::string_view kActivationDenied = " (Windows denied activation)";
inline constexpr std::string_view kActivationNotConfirmed = " (activation not confirmed)";

// Clipboard layer.
using ports::kClipboardBusyRetained;
using ports::kClipboardOwnerUnavailable;
inline constexpr std::string_view kClipboardBackupFailed = "无法备份剪贴板";
using ports::kClipboardBackupTooLarge;
using ports::kClipboardFormatUnreadable;
using ports::kClipboardFormatUnsupported;
inline constexpr std::string_view kClipboardCannotBackup = "剪贴板无法备份";
inline constexpr std::string_view kClipboardCannotPrepare = "剪贴板无法准备";
using ports::kClipboardWriteFailed;
// Answered when the proof after a write fails: the epoch, the marker or the text read back
// differs.
inline constexpr std::string_view kClipboardChanged =
    "剪贴板已变化，未派发粘贴，结果已保留 / Clipboard changed; paste not dispatched";

// The copy action.
inline constexpr std::string_view kMissingClipboardText = "Missing clipboard text";
// Covers a text above kMaxPasteBytes (524,288 bytes) and one containing a NUL.
inline constexpr std::string_view kInvalidClipboardText = "Invalid clipboard text";
inline constexpr std::string_view kClipboardUnavailable = "Clipboard unavailable";
inline constexpr std::string_view kClipboardBusy = "剪贴板正被占用，请重试 / Clipboard busy";
inline constexpr std::string_view kClipboardWriteFailedBilingual = "无法写入剪贴板 / Clipboard write failed";

// The clipboard target that carries the marker bytes; writing and checking both use this name.
inline constexpr std::string_view kMarkerTarget = "Kiv.Input.Transaction";

}  // namespace kiv::delivery
