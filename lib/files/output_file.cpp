// OutputFile: how OUTFILE is written, and how the new file takes the place
// of the old one. The path is followed by path_walk.h, the old file's
// attributes come from attributes.h and named temporary files are cleaned
// up after signals by signals.h.
//
// The output modes, chosen by open(), and what each leaves on disk when the
// run fails (a failed call, or an object destroyed without commit()):
//
//   descriptor  OUTFILE names an open descriptor of the process
//               (/dev/stdout, /proc/self/fd/N): written at its current
//               position as the data comes. What was written stays; the
//               descriptor may have passed it on.
//   direct      an existing device or pipe, or a link of /proc the kernel
//               opens: truncated and written as the data comes. What was
//               written stays.
//   replace     a new name, or an existing regular file beside which a new
//               file may be made: the data goes to a new file in the same
//               folder, unnamed (O_TMPFILE) where the file system can, which
//               commit() syncs, gives the old file's attributes and renames
//               over OUTFILE. On any failure OUTFILE is as it was, or still
//               absent, and no new file stays behind: a named one is
//               removed, on an ending signal too; only SIGKILL can leave one.
//   in_place    an existing regular file beside which no new file may be
//               made (EACCES, EPERM), or which no rename can replace (a
//               mount point of its own, as a file bound over another is),
//               unless it is INFILE: the result is made in an anonymous
//               memory file, and commit() copies it over OUTFILE once the
//               size limit and the disk's room are checked. OUTFILE is as it
//               was after any failure but one of the disk during that copy,
//               which leaves it neither old nor new and is kept as
//               content_lost, so that the message says so.
//
// A failure is kept once, in failure(); the first one is what the run
// reports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/files/attributes.h"
#include "lib/files/file_io.h"
#include "lib/files/path_walk.h"
#include "lib/files/signals.h"

namespace korvex::files {

namespace {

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

}  // namespace

bool written_as_it_comes(const char* path) {
    const Target target = follow_path(path);
    return target.error == 0 &&
           (target.descriptor ||
            (target.existing && (target.opened_by_kernel || !S_ISREG(target.existing->st_mode))));
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(Outcome outcome, int error) {
    if (!failed_) {
        failure_ = Result{outcome, path_, error};
    }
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
        return fail(Outcome::create, target.error);
    }
    if (target.descriptor) {
        // Written where it stands, as any program writes to its output.
        const int flags = ::fcntl(*target.descriptor, F_GETFL);
        if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
            return fail(Outcome::write, EBADF);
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
            return fail(Outcome::write, errno);
        }
        mode_ = Mode::direct;
        return true;
    }
    if (target.existing) {
        // Refused where a plain write would be refused; without O_TRUNC it
        // changes nothing yet.
        existing_ = ::openat(directory_, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (existing_ < 0 || ::fstat(existing_, &existing_stat_) != 0) {
            return fail(Outcome::write, errno);
        }
        if (!S_ISREG(existing_stat_.st_mode)) {
            return fail(Outcome::write, EINVAL);  // it changed since the path was followed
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
        return fail(Outcome::create, error);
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
    if (!failed_) {
        failure_ = Result{Outcome::no_memory};
    }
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
    return fail(Outcome::write, error);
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
            if (signals_ == Signals::handled) {
                arm(directory_, temp_name_);
            }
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

bool OutputFile::keep_write_failure(int error) { return !failed_ && fail_write(error); }

bool OutputFile::rewrite(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (failed_) {
        return false;
    }
    return write_fully(fd_, data, offset) || fail_write(errno);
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
            return fail(Outcome::write, errno);
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return fail(Outcome::write, errno);
        }
        discard();
        return true;
    }
    // Flushed before it is named, so that no name ever shows a partial file.
    if ((existing_ >= 0 && !copy_attributes(existing_stat_, existing_, fd_)) || ::fsync(fd_) != 0) {
        return fail(Outcome::write, errno);
    }
    if (unnamed_ && !link_temporary()) {
        return fail(Outcome::write, errno);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        return fail(Outcome::write, errno);
    }
    {
        const SignalsHeld held;
        if (::renameat(directory_, temp_name_.c_str(), directory_, name_.c_str()) != 0) {
            const int error = errno;
            return fail(Outcome::write, error);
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
        return fail(Outcome::write, errno);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        return fail(Outcome::write, EFBIG);
    }
    const SignalsHeld held;
    if (!reserve_room(st.st_size, old.st_size)) {
        return fail(Outcome::write, errno);
    }
    if (::ftruncate(existing_, st.st_size) != 0) {
        const int error = errno;
        // Shrinking changes nothing when it fails; a file grown by zeros
        // gets its old length back.
        cut_back(existing_, old.st_size);
        return fail(Outcome::write, error);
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
    if (!failed_) {
        failure_ = Result{Outcome::content_lost, path_, error};
    }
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
            if (signals_ == Signals::handled) {
                arm(directory_, temp_name_);
            }
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace korvex::files
