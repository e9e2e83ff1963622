// A file-layer seam for the power-loss test, loaded with LD_PRELOAD: every
// operation that changes a file or a directory below TALVENOR_POWERCUT_ROOT
// is logged, in order, to TALVENOR_POWERCUT_LOG (written bytes go to the
// file named by the log plus ".data"), so that a model can replay the run
// and forget what was not yet flushed at any point. With
// TALVENOR_POWERCUT_AT=N the process kills itself just before the Nth logged
// operation: a real crash at a chosen point.
//
// Log lines, tab-separated: seq, op, then
//   open PATH FLAGS | write PATH OFFSET LENGTH DATA_OFFSET | truncate PATH LENGTH
// (a copy_file_range into a file below the root is made here as the reads
// and writes it amounts to, and logged as those writes)
//   fsync PATH | chmod PATH MODE | rename FROM TO | unlink PATH | rmdir PATH | mkdir PATH

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static pthread_mutex_t LOCK = PTHREAD_MUTEX_INITIALIZER;
static int LOG_FD = -2; // -2: not set up yet, -1: off
static int DATA_FD = -1;
static off_t DATA_AT = 0;
static long SEQ = 0;
static long CRASH_AT = -1;
static char ROOT[PATH_MAX];
static size_t ROOT_LEN = 0;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void setup(void) {
    if (LOG_FD != -2) return;
    LOG_FD = -1;
    const char* root = getenv("TALVENOR_POWERCUT_ROOT");
    const char* log = getenv("TALVENOR_POWERCUT_LOG");
    const char* at = getenv("TALVENOR_POWERCUT_AT");
    if (!root || !log || strlen(root) >= sizeof ROOT) return;
    strcpy(ROOT, root);
    ROOT_LEN = strlen(ROOT);
    char data[PATH_MAX + 8];
    snprintf(data, sizeof data, "%s.data", log);
    int (*real_open)(const char*, int, ...) = REAL(open);
    LOG_FD = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    DATA_FD = real_open(data, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st;
    if (DATA_FD >= 0 && fstat(DATA_FD, &st) == 0) DATA_AT = st.st_size;
    if (at) CRASH_AT = atol(at);
}

static int below_root(const char* path) {
    return ROOT_LEN && strncmp(path, ROOT, ROOT_LEN) == 0 && (path[ROOT_LEN] == '/' || path[ROOT_LEN] == 0);
}

// The absolute path of `path` relative to `dirfd`, without resolving links.
static int absolute(int dirfd, const char* path, char* out) {
    if (path[0] == '/') return (size_t)snprintf(out, PATH_MAX, "%s", path) < PATH_MAX;
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0) return 0;
        base[n] = 0;
    }
    if ((size_t)snprintf(out, PATH_MAX, "%s/%s", base, path) >= PATH_MAX) return 0;
    return 1;
}

static int fd_path(int fd, char* out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    if (n <= 0) return 0;
    out[n] = 0;
    return 1;
}

static void write_all(int fd, const void* bytes, size_t n) {
    ssize_t (*real_write)(int, const void*, size_t) = REAL(write);
    const char* p = bytes;
    while (n) {
        ssize_t put = real_write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) abort();
        p += put;
        n -= (size_t)put;
    }
}

// Logs one operation; kills the process first when it is the chosen one.
// Called with LOCK held.
static void record(const char* line) {
    ++SEQ;
    if (SEQ == CRASH_AT) raise(SIGKILL);
    char head[32];
    int n = snprintf(head, sizeof head, "%ld\t", SEQ);
    write_all(LOG_FD, head, (size_t)n);
    write_all(LOG_FD, line, strlen(line));
    write_all(LOG_FD, "\n", 1);
}

static void log_path_op(const char* op, const char* path, const char* extra) {
    char line[2 * PATH_MAX + 64];
    snprintf(line, sizeof line, "%s\t%s%s%s", op, path, extra ? "\t" : "", extra ? extra : "");
    record(line);
}

// Runs before the operation so that a crash point lies before it.
static int watch(const char* path) {
    pthread_mutex_lock(&LOCK);
    setup();
    if (LOG_FD >= 0 && below_root(path)) return 1;
    pthread_mutex_unlock(&LOCK);
    return 0;
}

static int watch_fd(int fd, char* path) {
    pthread_mutex_lock(&LOCK);
    setup();
    if (LOG_FD >= 0 && fd_path(fd, path) && below_root(path)) return 1;
    pthread_mutex_unlock(&LOCK);
    return 0;
}

static void done(void) { pthread_mutex_unlock(&LOCK); }

// Each logged operation runs with LOCK held from its record to its end, so
// that the log's order is the order in which the disk saw the operations
// even when several threads write at once. The *_op functions return with
// LOCK held when they logged; the caller then makes the call and releases.
static int open_op(int dirfd, const char* path, int flags) {
    char full[PATH_MAX];
    if (!(flags & (O_CREAT | O_TRUNC)) || !absolute(dirfd, path, full) || !watch(full)) return 0;
    char extra[32];
    snprintf(extra, sizeof extra, "%d", flags);
    log_path_op("open", full, extra);
    return 1;
}

static long held(int watched, long result) {
    if (watched) done();
    return result;
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int watched = open_op(AT_FDCWD, path, flags);
    return (int)held(watched, REAL(open)(path, flags, mode));
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int watched = open_op(dirfd, path, flags);
    return (int)held(watched, REAL(openat)(dirfd, path, flags, mode));
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

static int write_op(int fd, const void* bytes, size_t n, off_t offset) {
    char path[PATH_MAX];
    if (!watch_fd(fd, path)) return 0;
    if (offset < 0) offset = lseek(fd, 0, SEEK_CUR);
    char extra[96];
    snprintf(extra, sizeof extra, "%lld\t%zu\t%lld", (long long)offset, n, (long long)DATA_AT);
    log_path_op("write", path, extra);
    write_all(DATA_FD, bytes, n);
    DATA_AT += (off_t)n;
    return 1;
}

ssize_t write(int fd, const void* bytes, size_t n) {
    int watched = write_op(fd, bytes, n, -1);
    return held(watched, REAL(write)(fd, bytes, n));
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t offset) {
    int watched = write_op(fd, bytes, n, offset);
    return held(watched, REAL(pwrite)(fd, bytes, n, offset));
}
ssize_t pwrite64(int fd, const void* bytes, size_t n, off_t offset) __attribute__((alias("pwrite")));

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t n, unsigned flags) {
    char path[PATH_MAX];
    if (!watch_fd(out, path)) return REAL(copy_file_range)(in, in_offset, out, out_offset, n, flags);
    done();
    // A piece at a time, each piece one logged write.
    char bytes[1 << 16];
    off64_t from = in_offset ? *in_offset : lseek(in, 0, SEEK_CUR);
    off64_t to = out_offset ? *out_offset : lseek(out, 0, SEEK_CUR);
    size_t copied = 0;
    while (copied < n) {
        size_t want = n - copied < sizeof bytes ? n - copied : sizeof bytes;
        ssize_t got = pread(in, bytes, want, from);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return copied ? (ssize_t)copied : -1;
        if (got == 0) break;
        ssize_t put = pwrite(out, bytes, (size_t)got, to);
        if (put < 0) return copied ? (ssize_t)copied : -1;
        from += put;
        to += put;
        copied += (size_t)put;
        if (put < got) break;
    }
    if (in_offset) *in_offset = from;
    else lseek(in, from, SEEK_SET);
    if (out_offset) *out_offset = to;
    else lseek(out, to, SEEK_SET);
    return (ssize_t)copied;
}

int ftruncate(int fd, off_t length) {
    char path[PATH_MAX];
    int watched = watch_fd(fd, path);
    if (watched) {
        char extra[32];
        snprintf(extra, sizeof extra, "%lld", (long long)length);
        log_path_op("truncate", path, extra);
    }
    return (int)held(watched, REAL(ftruncate)(fd, length));
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

static int fsync_op(int fd) {
    char path[PATH_MAX];
    if (!watch_fd(fd, path)) return 0;
    log_path_op("fsync", path, NULL);
    return 1;
}

int fsync(int fd) {
    int watched = fsync_op(fd);
    return (int)held(watched, REAL(fsync)(fd));
}

int fdatasync(int fd) {
    int watched = fsync_op(fd);
    return (int)held(watched, REAL(fdatasync)(fd));
}

int fchmod(int fd, mode_t mode) {
    char path[PATH_MAX];
    int watched = watch_fd(fd, path);
    if (watched) {
        char extra[32];
        snprintf(extra, sizeof extra, "%o", mode);
        log_path_op("chmod", path, extra);
    }
    return (int)held(watched, REAL(fchmod)(fd, mode));
}

static int rename_op(int from_dir, const char* from, int to_dir, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    if (!absolute(from_dir, from, a) || !absolute(to_dir, to, b) || !watch(a)) return 0;
    log_path_op("rename", a, b);
    return 1;
}

int rename(const char* from, const char* to) {
    int watched = rename_op(AT_FDCWD, from, AT_FDCWD, to);
    return (int)held(watched, REAL(rename)(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    int watched = rename_op(from_dir, from, to_dir, to);
    return (int)held(watched, REAL(renameat)(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    int watched = rename_op(from_dir, from, to_dir, to);
    return (int)held(watched, REAL(renameat2)(from_dir, from, to_dir, to, flags));
}

// Logged only when it succeeds: a failed removal changes nothing, and
// remove() tries unlink before rmdir.
static int path_op(const char* op, int dirfd, const char* path, int (*call)(void*), void* arg) {
    char full[PATH_MAX];
    if (!absolute(dirfd, path, full) || !watch(full)) return call(arg);
    struct stat st;
    int exists = lstat(full, &st) == 0;
    int is_dir = exists && S_ISDIR(st.st_mode);
    if (SEQ + 1 == CRASH_AT) raise(SIGKILL);
    int result = call(arg);
    if (result == 0) log_path_op(strcmp(op, "remove") == 0 ? (is_dir ? "rmdir" : "unlink") : op, full, NULL);
    done();
    return result;
}

struct Args {
    int dirfd;
    const char* path;
    int flags;
    mode_t mode;
};

static int call_unlink(void* p) { return REAL(unlink)(((struct Args*)p)->path); }
static int call_rmdir(void* p) { return REAL(rmdir)(((struct Args*)p)->path); }
static int call_remove(void* p) { return REAL(remove)(((struct Args*)p)->path); }
static int call_mkdir(void* p) { return REAL(mkdir)(((struct Args*)p)->path, ((struct Args*)p)->mode); }
static int call_unlinkat(void* p) {
    struct Args* a = p;
    return REAL(unlinkat)(a->dirfd, a->path, a->flags);
}
static int call_mkdirat(void* p) {
    struct Args* a = p;
    return REAL(mkdirat)(a->dirfd, a->path, a->mode);
}

int unlink(const char* path) {
    struct Args a = {AT_FDCWD, path, 0, 0};
    return path_op("unlink", AT_FDCWD, path, call_unlink, &a);
}
int rmdir(const char* path) {
    struct Args a = {AT_FDCWD, path, 0, 0};
    return path_op("rmdir", AT_FDCWD, path, call_rmdir, &a);
}
int remove(const char* path) {
    struct Args a = {AT_FDCWD, path, 0, 0};
    return path_op("remove", AT_FDCWD, path, call_remove, &a);
}
int unlinkat(int dirfd, const char* path, int flags) {
    struct Args a = {dirfd, path, flags, 0};
    return path_op(flags & AT_REMOVEDIR ? "rmdir" : "unlink", dirfd, path, call_unlinkat, &a);
}
int mkdir(const char* path, mode_t mode) {
    struct Args a = {AT_FDCWD, path, 0, mode};
    return path_op("mkdir", AT_FDCWD, path, call_mkdir, &a);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    struct Args a = {dirfd, path, 0, mode};
    return path_op("mkdir", dirfd, path, call_mkdirat, &a);
}
