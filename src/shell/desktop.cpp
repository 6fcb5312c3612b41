// desktop.cpp: what --desktop fills in when the server is started from the
// desktop menu, where no one can give it a port or a place for its log.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/shell.h"

const char *adapterdir = "/dev/serial/by-id";

bool firstadapter(const char *dir, std::string &path)
{
    DIR *d = opendir(dir);
    if (!d)
        return false;
    // udev names a USB adapter's link usb-MAKER_PRODUCT_SERIAL-ifNN-portN;
    // the first in name order is the same one at every start.
    std::string first;
    while (const dirent *e = readdir(d))
        if (!strncmp(e->d_name, "usb-", 4) && (first.empty() || strcmp(e->d_name, first.c_str()) < 0))
            first = e->d_name;
    closedir(d);
    if (first.empty())
        return false;
    path = std::string(dir) + "/" + first;
    return true;
}

namespace {

// Makes every missing directory of path, each private to the user as the
// base directories of the desktop's user files are; true when path is a
// directory at the end.
bool makedirs(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string statelog()
{
    // A relative or empty XDG_STATE_HOME is to be ignored, as if unset.
    std::string base;
    const char *xdg = getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd *pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.local/state";
    }
    std::string dir = base + "/vantord";
    // A directory that cannot be made is told by the log's own open.
    makedirs(dir);
    return dir + "/zazerez.log";
}
