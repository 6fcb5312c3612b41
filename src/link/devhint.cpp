// devhint.cpp: the advice on a device that may not be opened, shared by the
// server's port errors and the client's line errors.
#include "link/devhint.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr mode_t RW_GROUP = S_IRGRP | S_IWGRP;
constexpr mode_t RW_OWNER = S_IRUSR | S_IWUSR;
constexpr mode_t RW_OTHER = S_IROTH | S_IWOTH;

std::string groupname(gid_t gid)
{
    group g{}, *found = nullptr;
    char buf[4096];
    if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(gid); // usermod takes a group's number too
}

std::string username(uid_t uid)
{
    passwd p{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &p, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

} // namespace

bool accesshint(const devnode &d, char *out, size_t size)
{
    if (size)
        out[0] = 0;
    // Everyone may read and write it: a mount without devices, a security
    // module or the like said no, and the owners are no help.
    if ((d.mode & RW_OTHER) == RW_OTHER)
        return false;
    int n;
    if (d.gid != 0 && (d.mode & RW_GROUP) == RW_GROUP)
        n = snprintf(out, size, "the user must be in the %s group (sudo usermod -aG %s $USER, then log in again)",
                     d.group, d.group);
    else if (d.uid != 0 && (d.mode & RW_OWNER) == RW_OWNER)
        n = snprintf(out, size, "only %s and root may open it", d.user);
    else
        n = snprintf(out, size, "only root may open it");
    if (n > 0 && static_cast<size_t>(n) < size)
        return true;
    if (size)
        out[0] = 0; // cut advice would mislead
    return false;
}

bool deviceaccesshint(const char *path, char *out, size_t size)
{
    if (size)
        out[0] = 0;
    struct stat st {};
    if (stat(path, &st) < 0)
        return false;
    std::string user = username(st.st_uid), group = groupname(st.st_gid);
    return accesshint({st.st_mode, st.st_uid, st.st_gid, user.c_str(), group.c_str()}, out, size);
}
