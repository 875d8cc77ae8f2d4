#include "store/wal_index_guard.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

namespace kiv {

namespace {

constexpr const char* kGuardName = "kiv-wal-index-guard";

// The index's lock slots: the writer's, the checkpointer's and recovery's
// come first, the readers' from this slot on (the engine's file format).
constexpr int kFirstReaderSlot = 3;

sqlite3_vfs* g_base = nullptr;  // the engine's default layer
sqlite3_vfs g_guard{};
sqlite3_io_methods g_methods{};

// A main database file: the guard's part, then the base layer's file.
struct GuardedFile {
  sqlite3_file file;  // pMethods = &g_methods
  sqlite3_file* base;
  const char* name;  // the database path; valid until xClose
  int index_fd;      // the "-shm" file, opened for reading its attributes
};

constexpr int kGuardedSize = static_cast<int>((sizeof(GuardedFile) + 15) / 16 * 16);

GuardedFile* guarded(sqlite3_file* f) { return reinterpret_cast<GuardedFile*>(f); }
sqlite3_file* base_of(sqlite3_file* f) { return guarded(f)->base; }

void close_index_fd(GuardedFile* g) {
  if (g->index_fd >= 0) ::close(g->index_fd);
  g->index_fd = -1;
}

// True when the index file is marked immutable. A file that cannot be
// opened or a file system without attributes reads as writable: the engine
// then reports what it finds itself.
bool index_is_immutable(GuardedFile* g) {
  if (g->index_fd < 0 && g->name) {
    const std::string path = std::string(g->name) + "-shm";
    g->index_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (g->index_fd < 0) return false;
  }
  int attributes = 0;
  if (::ioctl(g->index_fd, FS_IOC_GETFLAGS, &attributes) != 0) return false;
  return (attributes & FS_IMMUTABLE_FL) != 0;
}

int guard_close(sqlite3_file* f) {
  GuardedFile* g = guarded(f);
  close_index_fd(g);
  const int rc = g->base->pMethods ? g->base->pMethods->xClose(g->base) : SQLITE_OK;
  g->file.pMethods = nullptr;
  return rc;
}
int guard_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return base_of(f)->pMethods->xRead(base_of(f), buf, n, at);
}
int guard_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  return base_of(f)->pMethods->xWrite(base_of(f), buf, n, at);
}
int guard_truncate(sqlite3_file* f, sqlite3_int64 size) { return base_of(f)->pMethods->xTruncate(base_of(f), size); }
int guard_sync(sqlite3_file* f, int flags) { return base_of(f)->pMethods->xSync(base_of(f), flags); }
int guard_file_size(sqlite3_file* f, sqlite3_int64* size) { return base_of(f)->pMethods->xFileSize(base_of(f), size); }
int guard_lock(sqlite3_file* f, int level) { return base_of(f)->pMethods->xLock(base_of(f), level); }
int guard_unlock(sqlite3_file* f, int level) { return base_of(f)->pMethods->xUnlock(base_of(f), level); }
int guard_check_reserved_lock(sqlite3_file* f, int* out) {
  return base_of(f)->pMethods->xCheckReservedLock(base_of(f), out);
}
int guard_file_control(sqlite3_file* f, int op, void* arg) {
  return base_of(f)->pMethods->xFileControl(base_of(f), op, arg);
}
int guard_sector_size(sqlite3_file* f) { return base_of(f)->pMethods->xSectorSize(base_of(f)); }
int guard_device_characteristics(sqlite3_file* f) { return base_of(f)->pMethods->xDeviceCharacteristics(base_of(f)); }
int guard_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return base_of(f)->pMethods->xShmMap(base_of(f), region, size, extend, out);
}
int guard_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const bool exclusive = (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if (exclusive && index_is_immutable(guarded(f))) {
    // A reader that finds every free read mark taken goes on with the
    // newest one already set, as it does when other readers hold them.
    return offset >= kFirstReaderSlot ? SQLITE_BUSY : SQLITE_READONLY;
  }
  return base_of(f)->pMethods->xShmLock(base_of(f), offset, n, flags);
}
void guard_shm_barrier(sqlite3_file* f) { base_of(f)->pMethods->xShmBarrier(base_of(f)); }
int guard_shm_unmap(sqlite3_file* f, int delete_flag) {
  close_index_fd(guarded(f));
  return base_of(f)->pMethods->xShmUnmap(base_of(f), delete_flag);
}
int guard_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return base_of(f)->pMethods->xFetch(base_of(f), at, n, out);
}
int guard_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return base_of(f)->pMethods->xUnfetch(base_of(f), at, p);
}

// Main database files opened through the base layer get the guard; every
// other file (the log, temporary files) is the base layer's file as it is.
int guard_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) {
    return g_base->xOpen(g_base, name, f, flags, out_flags);
  }
  GuardedFile* g = guarded(f);
  std::memset(g, 0, sizeof(GuardedFile));
  g->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kGuardedSize);
  g->name = name;
  g->index_fd = -1;
  const int rc = g_base->xOpen(g_base, name, g->base, flags, out_flags);
  // On failure the engine calls xClose only when pMethods is set.
  if (rc != SQLITE_OK || g->base->pMethods == nullptr) {
    g->file.pMethods = nullptr;
    return rc;
  }
  if (g->base->pMethods->iVersion < 3) {
    // A layer of an older kind: open the file again as the base layer's own.
    g->base->pMethods->xClose(g->base);
    return g_base->xOpen(g_base, name, f, flags, out_flags);
  }
  g->file.pMethods = &g_methods;
  return rc;
}

void register_guard() {
  g_base = sqlite3_vfs_find(nullptr);
  if (!g_base || g_base->iVersion < 1) return;
  g_methods.iVersion = 3;
  g_methods.xClose = guard_close;
  g_methods.xRead = guard_read;
  g_methods.xWrite = guard_write;
  g_methods.xTruncate = guard_truncate;
  g_methods.xSync = guard_sync;
  g_methods.xFileSize = guard_file_size;
  g_methods.xLock = guard_lock;
  g_methods.xUnlock = guard_unlock;
  g_methods.xCheckReservedLock = guard_check_reserved_lock;
  g_methods.xFileControl = guard_file_control;
  g_methods.xSectorSize = guard_sector_size;
  g_methods.xDeviceCharacteristics = guard_device_characteristics;
  g_methods.xShmMap = guard_shm_map;
  g_methods.xShmLock = guard_shm_lock;
  g_methods.xShmBarrier = guard_shm_barrier;
  g_methods.xShmUnmap = guard_shm_unmap;
  g_methods.xFetch = guard_fetch;
  g_methods.xUnfetch = guard_unfetch;

  g_guard = *g_base;
  g_guard.szOsFile = kGuardedSize + g_base->szOsFile;
  g_guard.zName = kGuardName;
  g_guard.pNext = nullptr;
  g_guard.xOpen = guard_open;
  if (sqlite3_vfs_register(&g_guard, 0) != SQLITE_OK) g_base = nullptr;
}

}  // namespace

std::string_view wal_index_guard_vfs() {
  static std::once_flag once;
  std::call_once(once, register_guard);
  return g_base ? std::string_view(kGuardName) : std::string_view();
}

}  // namespace kiv
