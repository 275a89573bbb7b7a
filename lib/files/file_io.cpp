/*
 * Opens an input, reads it in blocks, and can gather the whole of it into one buffer under a size
 * cap. A successful open() records the file's identity and, for a regular file, a size hint;
 * read_rest() uses that hint for its first allocation and then calls read() until a short block
 * shows the end. Failures are stored in the InputFile, where the first one stays. The two name
 * checks compare device and inode numbers rather than path text.
 */
#include "lib/files/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace korvex::files {

InputFile::~InputFile() { close(); }

bool InputFile::open(const char* path) {
    // Only the pointer is kept, so the string must outlive this object and the failures that name
    // it.
    path_ = path;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        // errno is taken before close() can change it. After a failed fstat, st is still all zeros
        // and so no directory, which selects errno; a directory sets no errno and gets EISDIR.
        const int error = fd_ < 0 || !S_ISDIR(st.st_mode) ? errno : EISDIR;
        close();
        return fail(Result{Outcome::read, path, error});
    }
    identity_ = FileIdentity{st.st_dev, st.st_ino};
    if (S_ISREG(st.st_mode)) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end >= 0) {
            // Reading on from the end would make an empty input of a full file.
            if (::lseek(fd_, 0, SEEK_SET) != 0) {
                const int error = errno;
                close();
                return fail(Result{Outcome::read, path, error});
            }
            size_hint_ = static_cast<std::uint64_t>(end);
        }
    }
    return true;
}

std::optional<std::size_t> InputFile::read(std::span<std::uint8_t> block) {
    std::size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::read(fd_, block.data() + done, block.size() - done);
        // An error after some bytes have arrived drops their count: the caller gets an empty
        // result, not a short block.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(Result{Outcome::read, path_, errno});
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool InputFile::fail(const Result& result) {
    if (failure_.ok()) {
        failure_ = result;
    }
    return false;
}

void InputFile::close() {
    if (fd_ >= 0) {
        // Nothing was written through it, so a failed close loses nothing.
        static_cast<void>(::close(fd_));
        // Makes a second call harmless, as when the destructor follows a failed open().
        fd_ = -1;
    }
}

bool names_file(const char* path, const std::optional<FileIdentity>& file) {
    struct stat st {};
    // A path that cannot be followed, such as one not created yet, counts as no match.
    return file && ::stat(path, &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == *file;
}

bool names_standard_output(const char* path) {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && names_file(path, FileIdentity{st.st_dev, st.st_ino});
}

std::optional<Buffer> read_rest(InputFile& file, std::uint64_t max_size, std::span<const std::uint8_t> head) {
    const std::optional<std::uint64_t> hint = file.size_hint();
    if (hint && *hint > max_size) {
        file.fail(Result{Outcome::too_large, file.path()});
        return std::nullopt;
    }
    // One byte more than allowed is enough to know the file is too large; a
    // sized file gets that byte to spare, so that its end is seen without
    // growing the buffer when it holds what it claims.
    const std::uint64_t limit = max_size == UINT64_MAX ? max_size : max_size + 1;
    // The hint covers the whole file, head included. With a hint of 100 and a max_size of 1000,
    // 101 bytes are allocated and the file ends one short of filling them.
    const std::uint64_t first =
        std::max<std::uint64_t>(hint ? *hint + 1 : std::uint64_t{1} << 16, head.size());
    std::optional<Buffer> buffer = Buffer::allocate(static_cast<std::size_t>(std::min(first, limit)));
    if (!*buffer) {
        file.fail(Result{Outcome::no_memory});
        return std::nullopt;
    }
    std::copy(head.begin(), head.end(), buffer->data());
    std::size_t used = head.size();
    for (;;) {
        if (used == buffer->size()) {
            if (used >= limit) {
                file.fail(Result{Outcome::too_large, file.path()});
                return std::nullopt;
            }
            // A file claiming 0 starts with one byte, then grows to 4096, 8192 and so on, up to
            // limit.
            const std::uint64_t grown = std::max<std::uint64_t>(2 * std::uint64_t{used}, 4096);
            if (!buffer->resize(static_cast<std::size_t>(std::min(grown, limit)))) {
                file.fail(Result{Outcome::no_memory});
                return std::nullopt;
            }
        }
        const std::span<std::uint8_t> block(buffer->data() + used, buffer->size() - used);
        const std::optional<std::size_t> n = file.read(block);
        if (!n) {
            return std::nullopt;
        }
        used += *n;
        if (*n < block.size()) {
            break;  // read() fills the block unless the file has ended
        }
    }
    buffer->shrink(used);
    return buffer;
}

}  // namespace korvex::files
