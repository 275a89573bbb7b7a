/*
 * Resolves a path to an open folder plus a last name, expanding symbolic links itself. Components
 * still to visit sit in a vector used as a stack, its back being the next one; a link's text is
 * pushed onto it, so nested links need no recursion. The walk ends at a last component that is
 * missing, is no link, or lies in /proc. Failures return an errno with the folder descriptor
 * dropped.
 */
#include "lib/files/path_walk.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::files {

namespace {

constexpr int max_links = 40;  // the kernel's own limit
constexpr long proc_magic = 0x9fa0;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `directory` lists this process's descriptors (/proc/PID/fd).
bool is_descriptor_folder(int directory) {
    // The two are distinct folders with inodes of their own, so a match with either counts.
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
    // Nine digits at most keep std::stoi within int: 999999999 is below 2147483647, so it cannot
    // throw.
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
    // Both bits must be set for the owner test to matter: mode 1777 is restricted, 0777 and 1755
    // are not.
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
    // At least one part is always added, which follow_path relies on when it takes rest.back().
    // "a//b/" gives a, b and ".", stored reversed so that a is at the back.
    if (path.ends_with('/') || parts.empty()) {
        parts.emplace_back(".");
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
}

}  // namespace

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
            // Tested before the lookup, since the entry is itself a /proc link and would otherwise
            // end as opened_by_kernel.
            if (number && is_descriptor_folder(directory)) {
                target.descriptor = number;
                return target;
            }
        }
        struct stat st {};
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the last component may be missing; `existing` then stays empty.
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
            // O_NOFOLLOW makes the open fail if the name became a link after fstatat. ".." takes
            // this route too.
            target.directory =
                Descriptor(::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            continue;
        }
        struct statfs fs {};
        if (::fstatfs(directory, &fs) != 0) {
            return failed(errno);
        }
        // These links bypass the link count and may_follow. For a last one, `existing` describes
        // the link itself, not what it leads to.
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
        // Counted over the whole walk, so a cycle ends too: the 40th link passes, the 41st fails.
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
        // readlinkat cuts long text without an error, so a full buffer may hold only part of it.
        if (n == 0 || static_cast<std::size_t>(n) == sizeof text) {
            return failed(n == 0 ? ENOENT : ENAMETOOLONG);
        }
        const std::string_view link(text, static_cast<std::size_t>(n));
        if (link.starts_with('/')) {
            target.directory = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        // A relative link continues from the folder that holds it. With b linking to "x/y" in
        // "a/b/c", x is next, then y, then c.
        push_components(rest, link);
    }
}

}  // namespace korvex::files
