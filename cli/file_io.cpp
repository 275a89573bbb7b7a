#include "cli/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "cli/messages.h"

namespace korvex::cli {

namespace {

// Closes a descriptor on every path out of a function.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and tells whether the close succeeded: some file systems
    // report a failed write only here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A new file beside OUTFILE that holds the data until it is renamed into
// place; whatever happens before that, it is removed again.
class TempFile {
public:
    // mkostemp picks a name no other file has and creates it with bits 0600.
    explicit TempFile(const std::string& directory)
        : path_(directory + "/.korvex-XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (created_ && !renamed_) {
            const int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }
    bool created() const { return created_; }
    Descriptor& descriptor() { return fd_; }
    bool rename_to(const std::string& target) {
        renamed_ = ::rename(path_.c_str(), target.c_str()) == 0;
        return renamed_;
    }

private:
    std::string path_;
    Descriptor fd_;
    bool created_ = fd_.valid();
    bool renamed_ = false;
};

// Reads until `buffer` is full or the file ends; returns the bytes read, or
// -1 on a read error.
ssize_t read_fully(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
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

bool write_parts(int fd, std::span<const std::span<const std::uint8_t>> parts) {
    return std::all_of(parts.begin(), parts.end(),
                       [fd](std::span<const std::uint8_t> part) { return write_fully(fd, part); });
}

// A file that cannot be sized by seeking is read in doubling steps. The
// buffer never grows past max_size + 1 bytes: one byte more than allowed is
// enough to know the file is too large.
std::optional<Buffer> load_stream(int fd, const char* path, std::uint64_t max_size) {
    const std::uint64_t limit = max_size == UINT64_MAX ? max_size : max_size + 1;
    std::optional<Buffer> buffer =
        Buffer::allocate(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{1} << 16, limit)));
    if (!buffer) {
        report(no_memory_message);
        return std::nullopt;
    }
    std::size_t used = 0;
    for (;;) {
        if (used == buffer->size()) {
            if (used >= limit) {
                report_too_large(path);
                return std::nullopt;
            }
            if (!buffer->resize(
                    static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{used}, limit)))) {
                report(no_memory_message);
                return std::nullopt;
            }
        }
        const ssize_t n = read_fully(fd, buffer->data() + used, buffer->size() - used);
        if (n < 0) {
            report_unreadable(path);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    buffer->shrink(used);
    return buffer;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file `path` finally names once symbolic links are followed, so that a
// link is kept and the file it points to is replaced. The last link may
// dangle: the file it names is then created, as open() would do. Empty (with
// errno ELOOP) for a chain too long to be a real one.
std::optional<std::string> follow_links(const char* path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), link, sizeof link);
        if (n < 0 || static_cast<std::size_t>(n) == sizeof link) {
            return current;  // later steps fail on it and say why
        }
        const std::string_view target(link, static_cast<std::size_t>(n));
        current = target.starts_with('/') ? std::string(target)
                                          : directory_of(current) + "/" + std::string(target);
    }
    errno = ELOOP;
    return std::nullopt;
}

// Devices, pipes and sockets cannot be replaced by a rename; they take the
// data directly, as they would from any other program.
bool write_in_place(const char* path, std::span<const std::span<const std::uint8_t>> parts) {
    Descriptor fd(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid()) {
        report_file_error("write", path, errno);
        return false;
    }
    if (!write_parts(fd.get(), parts) || !fd.close()) {
        report_file_error("write", path, errno);
        return false;
    }
    return true;
}

// Gives the new file what the file it replaces had. The owner can only be
// set with privileges the user may lack, and the group only to one of the
// user's groups: those are kept where possible, and the content and the
// permission bits matter more than a failed chown. The chown comes first,
// since it may clear set-id bits.
bool copy_attributes(int fd, const struct stat& existing) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // A cast to void does not quiet a fortified build's unused-result warning.
        [[maybe_unused]] const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

// Makes the rename itself durable. The new content is complete either way,
// and not every file system can sync a directory, so a failure here is no
// reason to report the file as unwritten.
void sync_directory(const std::string& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        static_cast<void>(::fsync(fd.get()));
    }
}

}  // namespace

std::optional<Buffer> load_file(const char* path, std::uint64_t max_size) {
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        report_unreadable(path);
        return std::nullopt;
    }
    const off_t end = S_ISREG(st.st_mode) ? ::lseek(fd.get(), 0, SEEK_END) : -1;
    if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return load_stream(fd.get(), path, max_size);
    }
    // Refused before anything is allocated.
    const auto size = static_cast<std::uint64_t>(end);
    if (size > max_size) {
        report_too_large(path);
        return std::nullopt;
    }
    std::optional<Buffer> buffer = Buffer::allocate(static_cast<std::size_t>(size));
    if (!buffer) {
        report(no_memory_message);
        return std::nullopt;
    }
    const ssize_t n = read_fully(fd.get(), buffer->data(), buffer->size());
    if (n < 0) {
        report_unreadable(path);
        return std::nullopt;
    }
    // A file that shrank while it was read holds only what was there.
    buffer->shrink(static_cast<std::size_t>(n));
    return buffer;
}

bool save_file(const char* path, std::span<const std::span<const std::uint8_t>> parts) {
    // stat() lets the kernel follow the path, which also sees through the
    // links of /dev/stdout and /proc/self/fd that name no file by text.
    struct stat existing {};
    const bool exists = ::stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        return write_in_place(path, parts);
    }
    const std::optional<std::string> target = follow_links(path);
    if (!target) {
        report_file_error("create", path, errno);
        return false;
    }
    const std::string directory = directory_of(*target);
    TempFile temp(directory);
    if (!temp.created()) {
        report_file_error("create", path, errno);
        return false;
    }
    // Flushed before the rename, so that the name never shows a partial
    // file. The first failure's errno is the cause reported.
    Descriptor& fd = temp.descriptor();
    int error = 0;
    if (!write_parts(fd.get(), parts) || (exists && !copy_attributes(fd.get(), existing)) ||
        ::fsync(fd.get()) != 0) {
        error = errno;
    }
    if (!fd.close() && error == 0) {
        error = errno;
    }
    if (error == 0 && !temp.rename_to(*target)) {
        error = errno;
    }
    if (error != 0) {
        report_file_error("write", path, error);
        return false;
    }
    sync_directory(directory);
    return true;
}

}  // namespace korvex::cli
