// What a new OUTFILE takes over from the file it replaces.
//
// The owner and group, where the user may set them; the mode, less the
// set-id bits (which a plain write clears too, but for root's) and, where
// the owner could not be kept, less every right of group and others; and
// the extended attributes the user may set. Access lists must come along
// or the new file could grant what the old one did not: where one cannot
// be copied, or the owner and group it is read against were not kept, the
// copy fails. File capabilities are never copied: they were granted to the
// old program, not to whatever the new bytes are.
#pragma once

#include <sys/stat.h>

namespace korvex::files {

// Gives the file open as `to` the attributes of `old`, open as `from`.
// False with errno set where they cannot be had as above.
bool copy_attributes(const struct stat& old, int from, int to);

}  // namespace korvex::files
