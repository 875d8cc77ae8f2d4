#pragma once
// The personal dictionary (the settings' `dictionary` list) in files: the
// accepted import forms (a JSON word list, an object with `words` or
// `dictionary`, or one word per line), the merge with the stored list, the
// two export forms, and the import and export commands.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "corrections/transfer_dialog.hpp"

namespace kiv::correction_io {

inline constexpr std::size_t kMaxDictionaryEntries = 100;
inline constexpr std::size_t kMaxDictionaryEntryBytes = 160;
inline constexpr std::size_t kMaxDictionaryFileBytes = 1048576;

inline constexpr std::string_view kDictionaryUnreadable = "无法读取词典文件";
inline constexpr std::string_view kDictionaryTooLarge = "词典文件超过 1 MiB / Dictionary file too large";
inline constexpr std::string_view kDictionaryGrew = "词典文件过大";
inline constexpr std::string_view kDictionaryNotUtf8 = "请使用 UTF-8 文本或 JSON 词典 / Use a UTF-8 dictionary";
inline constexpr std::string_view kDictionaryInvalidJson = "词典 JSON 格式无效 / Invalid dictionary JSON";
inline constexpr std::string_view kDictionaryNoWordList =
    "词典须为字符串数组或包含 words 的对象 / Expected a word list";
inline constexpr std::string_view kDictionaryNonText = "词典包含非文字条目 / Dictionary contains non-text entries";
inline constexpr std::string_view kDictionaryInvalidEntry = "词条过长或包含换行 / Invalid dictionary entry";
inline constexpr std::string_view kDictionaryTooManyEntries =
    "合并后超过 100 个词条，请精简后导入；已有词典未更改 / More than 100 merged entries; dictionary unchanged";
inline constexpr std::string_view kDictionaryCreateFailed = "无法创建词典文件";
inline constexpr std::string_view kDictionaryWriteFailed = "无法写入词典";
inline constexpr std::string_view kDictionaryFlushFailed = "无法保存词典";
inline constexpr std::string_view kDictionaryReplaceFailed =
    "无法替换词典，旧文件已保留 / Dictionary replacement failed";

// One element of a JSON word list: the string, or the non-text refusal.
Result<std::string> next_dictionary_word(const json::Value& element);
// The entries of a dictionary file's text (already UTF-8), merged among
// themselves.
Result<std::vector<std::string>> parse_dictionary_file(std::string_view text);
// Stored entries, then imported ones: trimmed, empty ones dropped, checked,
// first of equal entries kept, at most 100.
Result<std::vector<std::string>> merge_dictionary(const std::vector<std::string>& stored,
                                                  const std::vector<std::string>& imported);

// Whether the export writes plain text: the file name's extension is "txt"
// in any ASCII case (a name whose only dot leads it has none).
bool exports_plain_text(const std::filesystem::path& chosen);
// The export's bytes: the "kiv-dictionary" document, or one entry per line.
std::string dictionary_file_text(const std::vector<std::string>& words, bool plain_text);

// The commands: {"added", "total"} and {"count"}, or {"cancelled": true}.
Result<json::Value> import_dictionary(AppState& state, TransferDialogs& dialogs);
Result<json::Value> export_dictionary(AppState& state, TransferDialogs& dialogs);

}  // namespace kiv::correction_io
