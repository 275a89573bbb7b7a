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
//               made (EACCES, EPERM), unless it is INFILE: the result is
//               made in an anonymous memory file, and commit() copies it
//               over OUTFILE once the size limit and the disk's room are
//               checked. OUTFILE is as it was after any failure but one of
//               the disk during that copy, which leaves it neither old nor
//               new.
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

bool write_fully(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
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
    }
    return true;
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
    const int error = target.existing && !may_replace(directory_, existing_stat_) ? EPERM : make_temporary();
    if (error == 0) {
        mode_ = Mode::replace;
        return true;
    }
    // No new file may be made beside it: written in place, as a plain write
    // would, unless that would destroy INFILE before it is compressed.
    const bool denied = error == EACCES || error == EPERM;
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
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n == static_cast<ssize_t>(data.size())) {
        return true;
    }
    return fail_write(n < 0 ? errno : EIO);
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
// limit, and the disk's room for the result where the file system can
// reserve it. From the truncation to the close no signal that could end the
// process is let through; only a disk that fails part way through leaves
// OUTFILE neither old nor new.
bool OutputFile::copy_in_place() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return fail(Outcome::write, errno);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        return fail(Outcome::write, EFBIG);
    }
    // Blocks past the end, which leave the size and content as they are.
    if (size > 0 && ::fallocate(existing_, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return fail(Outcome::write, errno);
    }
    const SignalsHeld held;
    if (::ftruncate(existing_, st.st_size) != 0) {
        return fail(Outcome::write, errno);
    }
    std::array<std::uint8_t, std::size_t{1} << 16> block;
    for (std::uint64_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd_, block.data(), block.size(), static_cast<off_t>(done));
        if (n <= 0) {
            return fail(Outcome::write, n < 0 ? errno : EIO);
        }
        if (!write_fully(existing_, {block.data(), static_cast<std::size_t>(n)})) {
            return fail(Outcome::write, errno);
        }
        done += static_cast<std::uint64_t>(n);
    }
    if (::fsync(existing_) != 0) {
        return fail(Outcome::write, errno);
    }
    if (::close(std::exchange(existing_, -1)) != 0) {
        return fail(Outcome::write, errno);
    }
    discard();
    return true;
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
