#include "cli/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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
    // Closes now and tells whether the close succeeded: a write may only be
    // reported as failed at close time.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

int report_too_large(std::string_view path) {
    std::string text = "Error: File '";
    text.append(path);
    text.append("' is too large: korvex handles files of less than 4 GiB!");
    return report(text);
}

int report_unwritable(std::string_view path, int error) {
    std::string text = "Error: Couldn't write file '";
    text.append(path);
    text.append("' (");
    text.append(std::strerror(error));
    text.append(")!");
    return report(text);
}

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
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// A file that cannot be sized by seeking is read in growing steps.
std::optional<Buffer> load_stream(int fd, const char* path, std::uint64_t max_size) {
    std::optional<Buffer> buffer = Buffer::allocate(std::size_t{1} << 16);
    if (!buffer) {
        report(no_memory_message);
        return std::nullopt;
    }
    std::size_t used = 0;
    for (;;) {
        if (used == buffer->size()) {
            if (used > max_size) {
                report_too_large(path);
                return std::nullopt;
            }
            if (!buffer->resize(used * 2)) {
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
    if (used > max_size) {
        report_too_large(path);
        return std::nullopt;
    }
    buffer->shrink(used);
    return buffer;
}

// The file a path finally names once symbolic links are followed, so that a
// link is kept and its target replaced. A dangling link or a missing file
// yields the path itself.
std::string resolve_target(const char* path) {
    char resolved[PATH_MAX];
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(path, resolved) != nullptr) {
        return resolved;
    }
    return path;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_parts(int fd, std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto part : parts) {
        if (!write_fully(fd, part)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Buffer> load_file(const char* path, std::uint64_t max_size) {
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        report_unreadable(path);
        return std::nullopt;
    }
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0 || !S_ISREG(st.st_mode) || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return load_stream(fd.get(), path, max_size);
    }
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
    struct stat existing {};
    const bool exists = ::stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        Descriptor fd(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd.valid() || !write_parts(fd.get(), parts) || !fd.close()) {
            report_unwritable(path, errno);
            return false;
        }
        return true;
    }

    const std::string target = resolve_target(path);
    std::string temp = directory_of(target) + "/.korvex-XXXXXX";
    Descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));  // created with bits 0600
    if (!fd.valid()) {
        report_unwritable(path, errno);
        return false;
    }
    bool ok = write_parts(fd.get(), parts);
    if (ok && exists) {
        // Keeping the owner needs privileges the user may not have; the
        // content and the permission bits matter more than a failed chown.
        // The chown comes first since it may clear set-id bits.
        static_cast<void>(::fchown(fd.get(), existing.st_uid, existing.st_gid));
        ok = ::fchmod(fd.get(), existing.st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temp.c_str());
        report_unwritable(path, error);
        return false;
    }
    return true;
}

}  // namespace korvex::cli
