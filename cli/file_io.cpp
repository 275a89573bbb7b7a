#include "cli/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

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

// Gives the new file what the file it replaces had. The owner can only be
// set with privileges the user may lack, and the group only to one of the
// user's groups: those are kept where possible, and the content and the
// permission bits matter more than a failed chown. The chown comes first,
// since it may clear set-id bits.
bool copy_attributes(int fd, const struct stat& existing) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), existing.st_gid));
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

std::optional<InputFile> InputFile::open(const char* path) {
    InputFile file(path, ::open(path, O_RDONLY | O_CLOEXEC));
    struct stat& st = file.stat_;
    if (file.fd_ < 0 || ::fstat(file.fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        report_unreadable(path);
        return std::nullopt;
    }
    // What a seek finds at the start is what is read: a file that grows
    // meanwhile is taken as it was. /proc files and pipes cannot be sized.
    const off_t end = S_ISREG(st.st_mode) ? ::lseek(file.fd_, 0, SEEK_END) : -1;
    if (end >= 0 && ::lseek(file.fd_, 0, SEEK_SET) == 0) {
        file.size_ = static_cast<std::uint64_t>(end);
        file.left_ = *file.size_;
    }
    return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(other.path_),
      fd_(std::exchange(other.fd_, -1)),
      stat_(other.stat_),
      size_(other.size_),
      left_(other.left_) {}

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool InputFile::is(const char* path) const {
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_dev == stat_.st_dev && st.st_ino == stat_.st_ino;
}

std::optional<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    const ssize_t n = read_fully(fd_, buffer.data(), want);
    if (n < 0) {
        report_unreadable(path_);
        return std::nullopt;
    }
    left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

std::optional<Buffer> InputFile::read_all(std::uint64_t max_size) {
    if (size_) {
        if (*size_ > max_size) {
            report_too_large(path_);
            return std::nullopt;
        }
        std::optional<Buffer> buffer = Buffer::allocate(static_cast<std::size_t>(*size_));
        if (!buffer) {
            report(no_memory_message);
            return std::nullopt;
        }
        const std::optional<std::size_t> n = read(buffer->span());
        if (!n) {
            return std::nullopt;
        }
        // A file that shrank while it was read holds only what was there.
        buffer->shrink(*n);
        return buffer;
    }
    return load_stream(fd_, path_, max_size);
}

bool OutputFile::writes_directly(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

std::optional<OutputFile> OutputFile::create(const char* path) {
    OutputFile file(path);
    // stat() lets the kernel follow the path, which also sees through the
    // links of /dev/stdout and /proc/self/fd that name no file by text.
    file.exists_ = ::stat(path, &file.existing_) == 0;
    if (file.exists_ && !S_ISREG(file.existing_.st_mode)) {
        // Devices, pipes and sockets cannot be replaced by a rename; they
        // take the data directly, as they would from any other program.
        file.fd_ = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (file.fd_ < 0) {
            report_file_error("write", path, errno);
            return std::nullopt;
        }
        return file;
    }
    const std::optional<std::string> target = follow_links(path);
    if (!target) {
        report_file_error("create", path, errno);
        return std::nullopt;
    }
    file.target_ = *target;
    file.directory_ = directory_of(*target);
    // mkostemp picks a name no other file has and creates it with bits 0600.
    file.temp_ = file.directory_ + "/.korvex-XXXXXX";
    file.fd_ = ::mkostemp(file.temp_.data(), O_CLOEXEC);
    if (file.fd_ < 0) {
        file.temp_.clear();
        report_file_error("create", path, errno);
        return std::nullopt;
    }
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(other.path_),
      fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      directory_(std::move(other.directory_)),
      exists_(other.exists_),
      existing_(other.existing_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

bool OutputFile::write(std::span<const std::uint8_t> data) {
    if (!write_fully(fd_, data)) {
        report_file_error("write", path_, errno);
        return false;
    }
    return true;
}

bool OutputFile::rewrite(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(data.size())) {
        report_file_error("write", path_, errno == 0 ? EIO : errno);
        return false;
    }
    return true;
}

bool OutputFile::commit() {
    const int fd = std::exchange(fd_, -1);
    if (temp_.empty()) {
        if (::close(fd) != 0) {
            report_file_error("write", path_, errno);
            return false;
        }
        return true;
    }
    // Flushed before the rename, so that the name never shows a partial
    // file. The first failure's errno is the cause reported.
    int error = 0;
    if ((exists_ && !copy_attributes(fd, existing_)) || ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        report_file_error("write", path_, error);
        return false;
    }
    temp_.clear();
    sync_directory(directory_);
    return true;
}

}  // namespace korvex::cli
