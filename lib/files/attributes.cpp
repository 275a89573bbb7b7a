#include "lib/files/attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace korvex::files {

namespace {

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

bool copy_attributes(const struct stat& old, int from, int to) {
    const uid_t user = ::geteuid();
    // Owner and group need privileges the user may lack; the chown comes
    // first, since it may clear set-id bits.
    bool kept = ::fchown(to, old.st_uid, old.st_gid) == 0;
    if (!kept) {
        kept = ::fchown(to, static_cast<uid_t>(-1), old.st_gid) == 0 && old.st_uid == user;
    }
    mode_t mode = old.st_mode & 07777;
    if (user != 0) {
        mode &= ~mode_t{S_ISUID | S_ISGID};  // a plain write clears them too
    }
    if (!kept) {
        mode &= ~mode_t{077};  // other owners: grant nothing the old file did not
    }
    return ::fchmod(to, mode) == 0 && copy_extended_attributes(from, to, kept);
}

}  // namespace korvex::files
