// devhint.h: what a user can do about a device that the kernel would not let
// them open, told from the device's own owner, group and mode.
#pragma once

#include <sys/types.h>

#include <cstddef>

// A device node as stat gives it, with its owner's and group's names (or
// their numbers when the system has no name for them).
struct devnode {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    const char *user;
    const char *group;
};

// The advice for a device that refused to open with EACCES, without a final
// full stop: join its group when the group may read and write it and is not
// root's, else who alone may open it. False (and out empty) when the mode
// lets everyone in, so that something else refused the open.
bool accesshint(const devnode &d, char *out, size_t size);
// The same for the device at path (links followed); false when it cannot be
// looked at or nothing can be told.
bool deviceaccesshint(const char *path, char *out, size_t size);
