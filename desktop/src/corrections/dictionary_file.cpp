/*
 * Moves the personal dictionary between the stored settings and files the user picks. An import
 * goes from the dialog through a bounded read, a UTF-8 check and the parser to a merge with the
 * stored list, and the settings are written only after each of those steps succeeds. An export
 * copies the list first, then asks for a target, and fills a temporary file that replaces it. File
 * entries and stored entries pass through the same merge, so trimming, limits and duplicates
 * follow one set of rules. Refusals travel back as the text of a failed Result.
 */
#include "corrections/dictionary_file.hpp"

#include <unordered_set>

#include "base/replace_file.hpp"
#include "core/base/utf8.hpp"
#include "store/settings.hpp"

namespace kiv::correction_io {

namespace {

std::unexpected<std::string> fail_with(std::string_view text) { return fail(std::string(text)); }

// Loops because a file can begin with more than one mark; a mark left in place would become part
// of the first word or hide the opening bracket of JSON.
std::string_view skip_byte_order_marks(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Split at LF; a CR right before the LF belongs to the break; a final LF
// adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR before an LF goes. "alpha\rbeta" has no LF, so it stays one line and the merge
    // later refuses it.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Without this stop, npos + 1 wraps to 0, nothing would be removed and the loop would never
    // end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Result<std::vector<std::string>> words_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& element : list) {
    auto word = next_dictionary_word(element);
    // One non-text element refuses the whole list; the words gathered so far are dropped.
    if (!word) return fail(word.error());
    out.push_back(std::move(*word));
  }
  return out;
}

}  // namespace

Result<std::string> next_dictionary_word(const json::Value& element) {
  if (!element.is_string()) return fail_with(kDictionaryNonText);
  return element.get<std::string>();
}

Result<std::vector<std::string>> parse_dictionary_file(std::string_view text) {
  text = utf8::trim(skip_byte_order_marks(text));
  std::vector<std::string> entries;
  // The first character after trimming picks the form. A plain list whose first word starts with a
  // bracket is therefore read as JSON, while a file holding just "x" in quotes is one line with
  // its quotes kept.
  if (text.starts_with('[') || text.starts_with('{')) {
    auto value = json::parse(text);
    if (!value) return fail_with(kDictionaryInvalidJson);
    // Points into `value`, so the words must be copied out before this branch ends.
    const json::Value* list = nullptr;
    if (value->is_array()) {
      list = &*value;
    } else if (value->is_object()) {
      // `words` wins when it is an array; with any other type it is passed over and `dictionary`
      // gets its turn.
      if (auto w = value->find("words"); w != value->end() && w->is_array()) {
        list = &*w;
      } else if (auto d = value->find("dictionary"); d != value->end() && d->is_array()) {
        list = &*d;
      }
    }
    if (!list) return fail_with(kDictionaryNoWordList);
    auto words = words_of(*list);
    if (!words) return words;
    entries = std::move(*words);
  } else {
    entries = split_lines(text);
  }
  // Merging with an empty stored list applies the limits to the file alone, so 101 different words
  // are refused here whatever is stored.
  return merge_dictionary({}, entries);
}

Result<std::vector<std::string>> merge_dictionary(const std::vector<std::string>& stored,
                                                  const std::vector<std::string>& imported) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // Stored entries go first, so they keep their order and new words follow them.
  for (const auto* list : {&stored, &imported}) {
    for (const auto& raw : *list) {
      const std::string_view entry = utf8::trim(raw);
      if (entry.empty()) continue;
      // The length is in bytes after trimming: 160 ASCII letters fit, but only 53 characters of
      // three bytes each. The explicit 3 keeps the leading NUL in the search set, which would
      // otherwise end the literal at once.
      if (entry.size() > kMaxDictionaryEntryBytes ||
          entry.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
        return fail_with(kDictionaryInvalidEntry);
      }
      // The views point into the callers' lists, which outlive the set.
      if (seen.insert(entry).second) out.emplace_back(entry);
    }
  }
  // Counted after duplicates are gone: 99 stored words plus one new and one known word make 100
  // and pass.
  if (out.size() > kMaxDictionaryEntries) return fail_with(kDictionaryTooManyEntries);
  return out;
}

bool exports_plain_text(const std::filesystem::path& chosen) {
  const std::string name = chosen.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  // Also guards the three index reads below.
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 't' && lower(ext[1]) == 'x' && lower(ext[2]) == 't';
}

std::string dictionary_file_text(const std::vector<std::string>& words, bool plain_text) {
  if (plain_text) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) out.push_back('\n');
      out += words[i];
    }
    return out;
  }
  json::Ordered doc = json::Ordered::object();
  doc["format"] = "kiv-dictionary";
  doc["version"] = 1;
  // Created as an array up front so that an empty dictionary is written as [].
  doc["words"] = json::Ordered::array();
  for (const auto& w : words) doc["words"].push_back(w);
  return json::write_pretty(doc);
}

Result<json::Value> import_dictionary(AppState& state, TransferDialogs& dialogs) {
  auto chosen = run_transfer_dialog(dialogs, "dictionary_import", kDictionaryDialogInterrupted);
  if (!chosen) return fail(chosen.error());
  // The outer result tells whether the dialog worked, the inner one whether a path was chosen;
  // cancelling is a normal answer, not an error.
  if (!*chosen) return cancelled_answer();

  auto file = open_regular_file(**chosen);
  if (!file) return fail_with(kDictionaryUnreadable);
  if (file->size > kMaxDictionaryFileBytes) return fail_with(kDictionaryTooLarge);
  // Asks for one byte over the limit, so a file that grew after its size was taken shows up as too
  // long instead of being cut silently.
  auto bytes = read_up_to(file->fd.get(), kMaxDictionaryFileBytes + 1);
  if (!bytes) return fail_with(kDictionaryUnreadable);
  if (bytes->size() > kMaxDictionaryFileBytes) return fail_with(kDictionaryGrew);
  if (!utf8::is_valid(*bytes)) return fail_with(kDictionaryNotUtf8);
  auto entries = parse_dictionary_file(*bytes);
  if (!entries) return fail(entries.error());

  // Held from load to store, so no other holder of this lock can change the settings in between
  // and have that change overwritten. It is taken after the dialog, which can stay open for long.
  auto db = state.database.lock();
  auto settings = load_settings_checked(*db);
  if (!settings) return fail(settings.error());
  auto merged = merge_dictionary(settings->dictionary, *entries);
  if (!merged) return fail(merged.error());
  const std::size_t stored = settings->dictionary.size();
  const std::size_t total = merged->size();
  settings->dictionary = std::move(*merged);
  if (auto s = store_settings(*db, *settings); !s) return fail(s.error());
  json::Value answer = json::Value::object();
  // The merge can shrink a stored list with blanks or duplicates, and an unsigned difference would
  // wrap. Three stored entries " a", "a" and "" plus an imported "b" give a total of 2, reported
  // as 0 added.
  answer["added"] = static_cast<std::uint64_t>(total > stored ? total - stored : 0);
  answer["total"] = static_cast<std::uint64_t>(total);
  return answer;
}

Result<json::Value> export_dictionary(AppState& state, TransferDialogs& dialogs) {
  std::vector<std::string> words;
  {
    // The inner block frees the lock before the dialog opens; the export writes the list as it was
    // at this moment.
    auto db = state.database.lock();
    auto settings = load_settings_checked(*db);
    if (!settings) return fail(settings.error());
    words = std::move(settings->dictionary);
  }
  auto chosen = run_transfer_dialog(dialogs, "dictionary_export", kDictionaryDialogInterrupted);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return cancelled_answer();

  const std::filesystem::path target(**chosen);
  const std::string text = dictionary_file_text(words, exports_plain_text(target));
  auto folder = target.parent_path();
  // A bare file name has no parent, so the temporary goes into the current folder.
  if (folder.empty()) folder = ".";
  // Placed beside the target so that the replacement stays within one folder.
  auto temp = create_temp_file(
      folder, [] { return ".kiv-dictionary-" + random_hex(16) + ".tmp"; }, 1);
  if (!temp) return fail_with(kDictionaryCreateFailed);
  switch (write_and_replace(std::move(*temp), text, target)) {
    case ReplaceStep::write: return fail_with(kDictionaryWriteFailed);
    case ReplaceStep::flush: return fail_with(kDictionaryFlushFailed);
    case ReplaceStep::replace: return fail_with(kDictionaryReplaceFailed);
    case ReplaceStep::done: break;
  }
  json::Value answer = json::Value::object();
  answer["count"] = static_cast<std::uint64_t>(words.size());
  return answer;
}

}  // namespace kiv::correction_io
