#pragma once
// Writing a file in one step: the text goes into a temporary file beside the
// target, is flushed to disk, and the temporary is then moved over the
// target (or to the free name), so a reader sees the old file or the whole
// new one and a failure leaves the old file as it was.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/files.hpp"
#include "core/base/result.hpp"

namespace kiv {

// A new file created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode
// 0666 under the umask), open for reading and writing.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// Creates `folder`/name() exclusively; a name already in use is replaced by
// the next name, up to `attempts` names. Fails with the system's message.
Result<TempFile> create_temp_file(const std::filesystem::path& folder, const std::function<std::string()>& name,
                                  std::size_t attempts);

// Moves the finished temporary file to `target`. A present target (metadata
// read following links) keeps its permission bits: they are copied to the
// temporary, which is then renamed over it. An absent target is taken with a
// move that never replaces (a file that appears meanwhile makes it fail).
// The folder is flushed afterwards (best effort: the move is done). On failure the caller removes the
// temporary; the target stays as it was.
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Writes `bytes` into the temporary file, flushes it to disk, closes it and
// replaces `target` with it. On any failure the temporary file is removed
// and the step that failed is answered; the target stays as it was.
enum class ReplaceStep { done, write, flush, replace };
ReplaceStep write_and_replace(TempFile file, std::string_view bytes, const std::filesystem::path& target);

// The move that never replaces: renameat2 with RENAME_NOREPLACE, or link and
// unlink where the file system lacks it.
Status move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to);

// `count` random bytes from the system (getrandom) as lowercase hex, and
// `count` random ASCII letters and digits.
std::string random_hex(std::size_t bytes);
std::string random_alphanumeric(std::size_t count);

}  // namespace kiv
