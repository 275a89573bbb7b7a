// OUTFILE's path, followed as the kernel would, with stricter rules for
// links.
//
//  - Every component is looked up from the descriptor of the folder before
//    it, so the folder found is the one the later calls work in, however
//    long the path, and a link is never taken for the file itself.
//  - At most 40 links are followed, the kernel's own limit (ELOOP).
//  - In a sticky folder that others may write, only links owned by the user
//    or by the folder's owner are followed (EACCES), whatever the system's
//    protected-symlink setting.
//  - Links in /proc are left to the kernel: their text is not always a path
//    (pipe:[123], a removed file). A last component that is a number in the
//    process's own descriptor folder names that descriptor.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "lib/files/descriptor.h"

namespace korvex::files {

// Where OUTFILE's path leads: a name in a folder, or a descriptor.
struct Target {
    Descriptor directory;
    std::string name;
    std::optional<struct stat> existing;
    bool opened_by_kernel = false;  // a link of /proc, whose text is no path
    std::optional<int> descriptor;
    int error = 0;  // the errno where the path leads nowhere usable
};

// Follows the path one component at a time from a folder descriptor, so that
// every link is seen and judged, no link is ever taken for the file itself,
// and the folder found is the one later calls work in, however long the
// path. Only links in /proc are left to the kernel: what they say is not
// always a path (pipe:[123], a file that was removed).
Target follow_path(const char* path);

}  // namespace korvex::files
