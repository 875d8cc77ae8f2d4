#pragma once
// The engine keeps the write-ahead log's index in a shared memory mapping of
// the "-shm" file beside the database, and writes into that mapping while it
// reads and commits. Once that file is made immutable (chattr +i) the kernel
// answers the next write into a page of the mapping with SIGBUS, which would
// end the program in the middle of a dictation.
//
// The guard is a thin layer over the engine's own file system layer: before
// the engine takes any lock under which it writes into the index, it checks
// the "-shm" file's attributes. On an immutable file, the writer's and the
// checkpointer's locks fail with SQLITE_READONLY ("attempt to write a
// readonly database"), so a commit fails like any other write, and a reader
// proceeds with the read marks already set instead of setting one.
#include <string_view>

namespace kiv {

// The name of the guarded layer to open connections with; registered on the
// first call. Empty when the engine has no default layer to build on.
std::string_view wal_index_guard_vfs();

}  // namespace kiv
