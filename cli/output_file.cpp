// OutputFile: how OUTFILE's path is followed, and how the new file takes the
// place of the old one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/file_io.h"
#include "cli/messages.h"

namespace korvex::cli {

namespace {

// Owns a descriptor: closed on every path out of a function.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// ---- signals -------------------------------------------------------------

// The named temporary file a signal handler must remove. `armed` is set only
// once the name is complete, since the handler may run at any instruction.
struct PendingName {
    std::atomic<bool> armed{false};
    int directory = -1;
    char name[32] = {};
};
PendingName pending;
bool handlers_installed = false;

// The signals whose default action ends the process and that a program may
// catch, but for SIGPIPE and SIGXFSZ, which main() ignores so that their
// failures are reported as write failures. SIGKILL and SIGSTOP cannot be
// caught.
constexpr std::array<int, 10> fixed_ending_signals{SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM,
                                                   SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

// The real-time signals are numbered at run time.
template <typename F>
void for_each_ending_signal(F f) {
    for (const int signal : fixed_ending_signals) {
        f(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        f(signal);
    }
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for_each_ending_signal([&set](int signal) { sigaddset(&set, signal); });
    return set;
}

extern "C" void remove_pending_and_end(int signal) {
    if (pending.armed.load()) {
        ::unlinkat(pending.directory, pending.name, 0);
    }
    // The handler was reset to the default on entry, and the signal stays
    // blocked until it returns: then it ends the process as it would have.
    static_cast<void>(::raise(signal));
}

// Installs the handler for the signals that would end the process, except
// those the caller chose to ignore (nohup, a background job).
void install_handlers() {
    if (handlers_installed) {
        return;
    }
    handlers_installed = true;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = ending_signals();
    for_each_ending_signal([&action](int signal) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            static_cast<void>(::sigaction(signal, &action, nullptr));
        }
    });
}

// Holds back the ending signals while a name is created or removed, so that
// the handler's record and the folder never disagree, and while an OUTFILE
// written in place is neither its old content nor its new.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = ending_signals();
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_{};
};

void arm(int directory, const std::string& name) {
    if (SignalsLeftAlone::active()) {
        return;  // the handler and its record are the tool's alone
    }
    install_handlers();
    pending.directory = directory;
    std::copy_n(name.c_str(), name.size() + 1, pending.name);
    pending.armed.store(true);
}

void disarm() { pending.armed.store(false); }

// A name no other file is likely to have; creation with O_EXCL makes sure.
std::string temporary_name() {
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t counter = 0;
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(::getpid()) << 32;
    }
    bits += ++counter * 0x9E3779B97F4A7C15U;
    std::string name = ".korvex-";
    for (int i = 0; i < 6; ++i) {
        name += letters[bits % letters.size()];
        bits /= letters.size();
    }
    return name;
}

// ---- following OUTFILE's path -------------------------------------------

constexpr int max_links = 40;  // the kernel's own limit
constexpr long proc_magic = 0x9fa0;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `directory` lists this process's descriptors (/proc/PID/fd).
bool is_descriptor_folder(int directory) {
    static constexpr std::array<const char*, 2> own_folders{"/proc/self/fd", "/proc/thread-self/fd"};
    struct stat st {};
    if (::fstat(directory, &st) != 0) {
        return false;
    }
    return std::any_of(own_folders.begin(), own_folders.end(), [&st](const char* folder) {
        struct stat own {};
        return ::stat(folder, &own) == 0 && same_file(own, st);
    });
}

std::optional<int> descriptor_number(const std::string& name) {
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(name);
}

// The kernel's protected-symlink rule, applied whatever the system's setting:
// in a sticky folder that others may write, only links of the user or of the
// folder's owner are followed, so that no one can plant one for another.
bool may_follow(int directory, const struct stat& link) {
    struct stat folder {};
    if (::fstat(directory, &folder) != 0) {
        return false;
    }
    return (folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == folder.st_uid ||
           link.st_uid == ::geteuid();
}

// Adds the components of `path` to `rest`, where the next one is the last.
// A trailing slash asks for a folder, which "." stands for.
void push_components(std::vector<std::string>& rest, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) {
            parts.emplace_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    if (path.ends_with('/') || parts.empty()) {
        parts.emplace_back(".");
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
}

// Where OUTFILE's path leads: a name in a folder, or a descriptor.
struct Target {
    Descriptor directory;
    std::string name;
    std::optional<struct stat> existing;
    bool opened_by_kernel = false;  // a link of /proc, whose text is no path
    std::optional<int> descriptor;
    int error = 0;
};

// Follows the path one component at a time from a folder descriptor, so that
// every link is seen and judged, no link is ever taken for the file itself,
// and the folder found is the one later calls work in, however long the
// path. Only links in /proc are left to the kernel: what they say is not
// always a path (pipe:[123], a file that was removed).
Target follow_path(const char* path) {
    Target target;
    const auto failed = [&target](int error) {
        target.error = error;
        target.directory = Descriptor();
        return std::move(target);
    };
    if (*path == '\0') {
        return failed(ENOENT);
    }
    std::vector<std::string> rest;
    push_components(rest, path);
    target.directory = Descriptor(::open(*path == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int links = 0;
    for (;;) {
        if (!target.directory.valid()) {
            return failed(errno);
        }
        const int directory = target.directory.get();
        std::string name = std::move(rest.back());
        rest.pop_back();
        const bool last = rest.empty();
        if (!last && name == ".") {
            continue;
        }
        if (last) {
            const std::optional<int> number = descriptor_number(name);
            if (number && is_descriptor_folder(directory)) {
                target.descriptor = number;
                return target;
            }
        }
        struct stat st {};
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) {
                return failed(errno);
            }
            target.name = std::move(name);  // a new file
            return target;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (last) {
                target.name = std::move(name);
                target.existing = st;
                return target;
            }
            target.directory =
                Descriptor(::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            continue;
        }
        struct statfs fs {};
        if (::fstatfs(directory, &fs) != 0) {
            return failed(errno);
        }
        if (fs.f_type == proc_magic) {
            if (last) {
                target.name = std::move(name);
                target.existing = st;
                target.opened_by_kernel = true;
                return target;
            }
            target.directory =
                Descriptor(::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        if (++links > max_links) {
            return failed(ELOOP);
        }
        if (!may_follow(directory, st)) {
            return failed(EACCES);
        }
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(directory, name.c_str(), text, sizeof text);
        if (n < 0) {
            return failed(errno);
        }
        if (n == 0 || static_cast<std::size_t>(n) == sizeof text) {
            return failed(n == 0 ? ENOENT : ENAMETOOLONG);
        }
        const std::string_view link(text, static_cast<std::size_t>(n));
        if (link.starts_with('/')) {
            target.directory = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        push_components(rest, link);
    }
}

}  // namespace

namespace {

// Gives a file grown by zeros its old length back. Where even that fails,
// the failure that led here is still the one to report.
void cut_back(int fd, off_t size) {
    const int ignored = ::ftruncate(fd, size);
    static_cast<void>(ignored);
}

// pread, retried where a signal interrupts it before any byte has moved;
// -1 with errno on any other failure.
ssize_t read_at(int fd, std::span<std::uint8_t> to, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, to.data(), to.size(), static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Writes all of `data`, at `offset` where one is given, else at the file's
// position; retried where a signal interrupts a call before any byte has
// moved. False with errno set on a failure.
bool write_fully(int fd, std::span<const std::uint8_t> data,
                 std::optional<std::uint64_t> offset = std::nullopt) {
    while (!data.empty()) {
        const ssize_t n = offset ? ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(*offset))
                                 : ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            // No progress and no error: retrying could loop for ever.
            errno = EIO;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
        if (offset) {
            *offset += static_cast<std::uint64_t>(n);
        }
    }
    return true;
}

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// Whether `name` in `directory` is a mount point of its own, as a file bound
// over another (mount --bind, common in containers) is: a rename cannot
// replace it. The kernel says so where it marks mount roots; else its mount,
// or failing that its device, differs from its folder's.
bool is_mount_point(int directory, const char* name) {
    struct statx file {};
    if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID,
                &file) != 0) {
        return false;  // open() has just seen it: the rename will say what is wrong
    }
    if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct statx folder {};
    if (::statx(directory, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &folder) != 0) {
        return false;
    }
    if ((file.stx_mask & folder.stx_mask & STATX_MNT_ID) != 0) {
        return file.stx_mnt_id != folder.stx_mnt_id;
    }
    return file.stx_dev_major != folder.stx_dev_major || file.stx_dev_minor != folder.stx_dev_minor;
}

// A rename over another user's file in a sticky folder is refused unless the
// folder is the user's; root may do it anyway.
bool may_replace(int directory, const struct stat& existing) {
    const uid_t user = ::geteuid();
    struct stat folder {};
    if (user == 0 || existing.st_uid == user || ::fstat(directory, &folder) != 0) {
        return true;  // a failed fstat shows up again where the rename fails
    }
    return (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == user;
}

// Extended attributes that hold access rights: they must come along, or the
// new file could grant what the old one did not.
bool is_access_list(std::string_view name) {
    return name.starts_with("system.posix_acl_") || name == "system.nfs4_acl";
}

// Copies the extended attributes of `from` to `to`. Those the user may not
// set (trusted.*, security.* for most) are left behind, except access lists:
// with them, or without a kept owner and group to read them against, the
// copy fails rather than widen access.
bool copy_extended_attributes(int from, int to, bool owner_and_group_kept) {
    const ssize_t length = ::flistxattr(from, nullptr, 0);
    if (length < 0) {
        return errno == ENOTSUP;
    }
    std::string names(static_cast<std::size_t>(length), '\0');
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed < 0) {
        return false;
    }
    names.resize(static_cast<std::size_t>(listed));
    // A folder's default access list may have given the new file one that
    // the old file did not have.
    static constexpr std::string_view access_acl{"\0system.posix_acl_access\0", 25};
    if ((std::string(1, '\0') + names).find(access_acl) == std::string::npos &&
        ::fremovexattr(to, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
        return false;
    }
    std::string value;
    for (std::size_t start = 0; start < names.size();) {
        const std::string name(names.c_str() + start);
        start += name.size() + 1;
        if (name == "security.capability") {
            // Privileges granted to the old program, not to whatever the new
            // bytes are: a plain write drops them too, even root's.
            continue;
        }
        const bool required = is_access_list(name);
        if (required && !owner_and_group_kept) {
            errno = EPERM;
            return false;
        }
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        const ssize_t got = size < 0 ? size : ::fgetxattr(from, name.c_str(), value.data(), value.size());
        const bool copied =
            got >= 0 && ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) == 0;
        if (!copied && required) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool written_as_it_comes(const char* path) {
    const Target target = follow_path(path);
    return target.error == 0 &&
           (target.descriptor ||
            (target.existing && (target.opened_by_kernel || !S_ISREG(target.existing->st_mode))));
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const char* verb, int error) {
    report_file_error(verb, path_, error);
    failed_ = true;
    discard();
    return false;
}

void OutputFile::discard() {
    {
        const SignalsHeld held;
        if (!temp_name_.empty()) {
            static_cast<void>(::unlinkat(directory_, temp_name_.c_str(), 0));
            temp_name_.clear();
        }
        disarm();
    }
    if (mode_ != Mode::descriptor && fd_ >= 0) {
        ::close(fd_);
    }
    for (const int fd : {existing_, directory_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    fd_ = existing_ = directory_ = -1;
    mode_ = Mode::closed;
}

bool OutputFile::open(const char* path, std::optional<FileIdentity> input) {
    path_ = path;
    Target target = follow_path(path);
    if (target.error != 0) {
        return fail("create", target.error);
    }
    if (target.descriptor) {
        // Written where it stands, as any program writes to its output.
        const int flags = ::fcntl(*target.descriptor, F_GETFL);
        if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
            return fail("write", EBADF);
        }
        fd_ = *target.descriptor;
        mode_ = Mode::descriptor;
        return true;
    }
    directory_ = target.directory.release();
    name_ = std::move(target.name);
    const char* name = name_.c_str();
    if (target.existing && (target.opened_by_kernel || !S_ISREG(target.existing->st_mode))) {
        // Devices and pipes cannot be replaced by a rename.
        fd_ = ::openat(directory_, name,
                       O_WRONLY | O_TRUNC | O_CLOEXEC | (target.opened_by_kernel ? 0 : O_NOFOLLOW));
        if (fd_ < 0) {
            return fail("write", errno);
        }
        mode_ = Mode::direct;
        return true;
    }
    if (target.existing) {
        // Refused where a plain write would be refused; without O_TRUNC it
        // changes nothing yet.
        existing_ = ::openat(directory_, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (existing_ < 0 || ::fstat(existing_, &existing_stat_) != 0) {
            return fail("write", errno);
        }
        if (!S_ISREG(existing_stat_.st_mode)) {
            return fail("write", EINVAL);  // it changed since the path was followed
        }
    }
    // Known before any work: what the rename at the end could not replace.
    const bool mount_point = target.existing && is_mount_point(directory_, name);
    const int error = mount_point                                                   ? EBUSY
                      : target.existing && !may_replace(directory_, existing_stat_) ? EPERM
                                                                                    : make_temporary();
    if (error == 0) {
        mode_ = Mode::replace;
        return true;
    }
    // No new file may be made beside it, or none could take its place:
    // written in place, as a plain write would, unless that would destroy
    // INFILE before it is compressed.
    const bool denied = error == EACCES || error == EPERM || mount_point;
    if (!target.existing || !denied ||
        (input && *input == FileIdentity{existing_stat_.st_dev, existing_stat_.st_ino})) {
        return fail("create", error);
    }
    // The result is made in an anonymous memory file first, so that every
    // failure but the disk's own while it is copied is known while OUTFILE
    // still holds its old content.
    fd_ = ::memfd_create("korvex", MFD_CLOEXEC);
    if (fd_ < 0) {
        return fail_for_memory();
    }
    mode_ = Mode::in_place;
    return true;
}

bool OutputFile::fail_for_memory() {
    report(no_memory_message);
    failed_ = true;
    discard();
    return false;
}

bool OutputFile::fail_write(int error) {
    // The memory file of an in-place write grows with the result: where it
    // cannot, memory has run out, not the disk.
    if (mode_ == Mode::in_place && (error == ENOMEM || error == ENOSPC)) {
        return fail_for_memory();
    }
    return fail("write", error);
}

int OutputFile::make_temporary() {
    // An unnamed file leaves nothing behind whatever ends the process.
    fd_ = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        unnamed_ = true;
        return 0;
    }
    const SignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name();
        fd_ = ::openat(directory_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            temp_name_ = std::move(name);
            arm(directory_, temp_name_);
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

bool OutputFile::write(std::span<const std::uint8_t> data) {
    if (failed_) {
        return false;
    }
    return write_fully(fd_, data) || fail_write(errno);
}

int OutputFile::put(std::span<const std::uint8_t> data) const { return write_fully(fd_, data) ? 0 : errno; }

bool OutputFile::report_write_failure(int error) { return !failed_ && fail_write(error); }

bool OutputFile::rewrite(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (failed_) {
        return false;
    }
    return write_fully(fd_, data, offset) || fail_write(errno);
}

bool OutputFile::copy_attributes() {
    const struct stat& old = existing_stat_;
    const uid_t user = ::geteuid();
    // Owner and group need privileges the user may lack; the chown comes
    // first, since it may clear set-id bits.
    bool kept = ::fchown(fd_, old.st_uid, old.st_gid) == 0;
    if (!kept) {
        kept = ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0 && old.st_uid == user;
    }
    mode_t mode = old.st_mode & 07777;
    if (user != 0) {
        mode &= ~mode_t{S_ISUID | S_ISGID};  // a plain write clears them too
    }
    if (!kept) {
        mode &= ~mode_t{077};  // other owners: grant nothing the old file did not
    }
    return ::fchmod(fd_, mode) == 0 && copy_extended_attributes(existing_, fd_, kept);
}

bool OutputFile::commit() {
    if (failed_ || mode_ == Mode::closed) {
        return false;
    }
    if (mode_ == Mode::descriptor) {
        mode_ = Mode::closed;
        return true;
    }
    if (mode_ == Mode::in_place) {
        return copy_in_place();
    }
    struct stat st {};
    if (mode_ == Mode::direct) {
        // Devices and pipes may not sync; a file written in place must.
        if (::fstat(fd_, &st) != 0 || (S_ISREG(st.st_mode) && ::fsync(fd_) != 0)) {
            return fail("write", errno);
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return fail("write", errno);
        }
        discard();
        return true;
    }
    // Flushed before it is named, so that no name ever shows a partial file.
    if ((existing_ >= 0 && !copy_attributes()) || ::fsync(fd_) != 0) {
        return fail("write", errno);
    }
    if (unnamed_ && !link_temporary()) {
        return fail("write", errno);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        return fail("write", errno);
    }
    {
        const SignalsHeld held;
        if (::renameat(directory_, temp_name_.c_str(), directory_, name_.c_str()) != 0) {
            const int error = errno;
            return fail("write", error);
        }
        temp_name_.clear();
        disarm();
    }
    // Makes the rename itself durable. Not every file system can sync a
    // folder, and the new content is complete either way.
    const int folder = ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        static_cast<void>(::fsync(folder));
        ::close(folder);
    }
    discard();
    return true;
}

// Copies the finished result over OUTFILE's old content. What can fail
// before the old content is given up is checked first: the file size
// limit, and the disk's room for the result (reserve_room). From the first
// change to the file to its close no signal that could end the process is
// let through; only a disk that fails part way through the copy leaves
// OUTFILE neither old nor new, and its message says the old content is lost.
bool OutputFile::copy_in_place() {
    struct stat st {};
    struct stat old {};
    if (::fstat(fd_, &st) != 0 || ::fstat(existing_, &old) != 0) {
        return fail("write", errno);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        return fail("write", EFBIG);
    }
    const SignalsHeld held;
    if (!reserve_room(st.st_size, old.st_size)) {
        return fail("write", errno);
    }
    if (::ftruncate(existing_, st.st_size) != 0) {
        const int error = errno;
        // Shrinking changes nothing when it fails; a file grown by zeros
        // gets its old length back.
        cut_back(existing_, old.st_size);
        return fail("write", error);
    }
    std::array<std::uint8_t, std::size_t{1} << 16> block;
    for (std::uint64_t done = 0; done < size;) {
        const ssize_t n = read_at(fd_, block, done);
        if (n <= 0) {
            return fail_after_truncation(n < 0 ? errno : EIO);
        }
        if (!write_fully(existing_, {block.data(), static_cast<std::size_t>(n)}, done)) {
            return fail_after_truncation(errno);
        }
        done += static_cast<std::uint64_t>(n);
    }
    if (::fsync(existing_) != 0) {
        return fail_after_truncation(errno);
    }
    if (::close(std::exchange(existing_, -1)) != 0) {
        return fail_after_truncation(errno);
    }
    discard();
    return true;
}

// Makes sure the disk holds `size` bytes for OUTFILE, now `old_size` long,
// while its content is still the old one. Where the file system can reserve
// blocks past the end it does, leaving size and content as they are; where
// it cannot (ext2, some network file systems), zero bytes are written from
// the old end to the new, since a sparse extension reserves nothing, and cut
// off again when they do not fit. False with errno set when there is no room.
bool OutputFile::reserve_room(off_t size, off_t old_size) const {
    if (size == 0 || ::fallocate(existing_, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
        return true;
    }
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
        return false;
    }
    static constexpr std::array<std::uint8_t, std::size_t{1} << 16> zeros{};
    for (off_t at = old_size; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, zeros.size()));
        if (!write_fully(existing_, {zeros.data(), n}, static_cast<std::uint64_t>(at))) {
            const int error = errno;
            cut_back(existing_, old_size);
            errno = error;
            return false;
        }
        at += static_cast<off_t>(n);
    }
    return true;
}

bool OutputFile::fail_after_truncation(int error) {
    report_content_lost(path_, error);
    failed_ = true;
    discard();
    return false;
}

// Gives the unnamed file a name beside OUTFILE, for the rename.
bool OutputFile::link_temporary() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const SignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name();
        if (::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && ::linkat(fd_, "", directory_, name.c_str(), AT_EMPTY_PATH) == 0)) {
            temp_name_ = std::move(name);
            arm(directory_, temp_name_);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace korvex::cli
