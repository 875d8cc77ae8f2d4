#pragma once
// The correction book in exchange files: the document as the program writes
// it, the export command, and the two-step import (a preview that keeps the
// file's groups under a token, then a commit with the user's conflict
// choices, or a cancel).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "context/app_state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/corrections/corrections.hpp"
#include "corrections/transfer_dialog.hpp"
#include "corrections/transfers.hpp"

namespace kiv::correction_io {

inline constexpr std::string_view kExportTooLarge = "导出文件超出大小上限 / Export too large";
inline constexpr std::string_view kExportNoFolder = "无效导出目录";
inline constexpr std::string_view kExportFolderUnwritable = "无法写入导出目录 / Could not write export directory";
inline constexpr std::string_view kExportWriteFailed = "导出写入失败 / Export failed";
inline constexpr std::string_view kExportFlushFailed = "导出保存失败";
inline constexpr std::string_view kExportReplaceFailed =
    "无法替换导出文件，旧文件已保留 / Export replacement failed; old file kept";
inline constexpr std::string_view kCorrectionFileUnreadable = "无法读取纠错文件 / Could not read correction file";
inline constexpr std::string_view kCorrectionFileReadFailed = "无法读取纠错文件";
inline constexpr std::string_view kUseUtf8Json = "请使用UTF-8 JSON / Use UTF-8 JSON";
inline constexpr std::string_view kImportExpired = "导入预览已过期 / Import preview expired";
inline constexpr std::string_view kImportBookChanged =
    "词库已变化，请重新选择文件预览 / Library changed; preview the file again";
inline constexpr std::string_view kResolveEachConflict = "请确认每项导入冲突 / Resolve each import conflict";
inline constexpr std::string_view kInvalidConflictChoice = "导入冲突选择无效 / Invalid conflict choice";

// RFC 3339 in UTC: seconds, then "." and the nanoseconds without trailing
// zeros when there are any, then "Z".
std::string format_exported_at(std::chrono::system_clock::time_point time);

// The exchange document: two-space indentation, LF breaks, members in their
// fixed order, nothing after the closing brace.
std::string exchange_document_text(std::span<const corrections::Group> groups, std::string_view exported_at);

// The book's groups whose phrase is listed (byte for byte), in book order;
// all of them without a list.
std::vector<corrections::Group> select_export_groups(const corrections::Book& book,
                                                     const std::optional<std::vector<std::string>>& selected);

// export_corrections: {"groups": count} or {"cancelled": true}.
Result<json::Value> write_corrections_export(AppState& state, TransferDialogs& dialogs,
                                             const std::optional<std::vector<std::string>>& selected,
                                             const Clock& clock = system_clock());

// preview_correction_import: {"token", "revision", "added_groups",
// "added_aliases", "duplicates", "skipped", "conflicts"} or {"cancelled": true}.
Result<json::Value> preview_correction_import(AppState& state, Transfers& transfers, TransferDialogs& dialogs);

// Drops the pending import when it carries `token`.
void cancel_correction_import(Transfers& transfers, std::uint64_t token);

// {"revision", "added_groups", "added_aliases"}; every failure keeps the
// pending import.
Result<json::Value> commit_correction_import(AppState& state, Transfers& transfers, std::uint64_t token,
                                             const corrections::ImportChoices& choices);

}  // namespace kiv::correction_io
