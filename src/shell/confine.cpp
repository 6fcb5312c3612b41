// confine.cpp: keeping the server to its tree: the tree's descriptor at
// start-up, and the kernel's restriction of the process's file access once
// everything outside the tree that serving needs is open.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "control/control.h"
#include "host/hostfs.h"
#include "link/ports.h"
#include "shell/shell.h"

namespace {

// The access rights by number: older kernel headers lack the later ones.
constexpr uint64_t FS_EXECUTE = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE = 1ULL << 2;
constexpr uint64_t FS_READ_DIR = 1ULL << 3;
constexpr uint64_t FS_REMOVE_DIR = 1ULL << 4;
constexpr uint64_t FS_REMOVE_FILE = 1ULL << 5;
constexpr uint64_t FS_MAKE_DIR = 1ULL << 7;
constexpr uint64_t FS_MAKE_REG = 1ULL << 8;
constexpr uint64_t FS_ABI1 = (1ULL << 13) - 1; // execute up to make-symlink
constexpr uint64_t FS_REFER = 1ULL << 13;      // second version: rename and link across directories
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;   // third version

int landlockabi()
{
    long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
}

bool addrule(int ruleset, const char *path, uint64_t rights)
{
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    bool ok = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
    return ok;
}

bool addrulefd(int ruleset, int fd, uint64_t rights)
{
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// The directory that holds the port's device node. After an unplug the port
// is opened again by the same name, and a replugged adapter gets a new node:
// a rule on the old node would not let it in, one on its directory does.
// False for a port that is no file (a TCP listener).
bool portdir(char (&dir)[PATH_MAX])
{
    char real[PATH_MAX];
    if (!realpath(port_path(), real))
        return false;
    char *slash = strrchr(real, '/');
    if (!slash)
        return false;
    *(slash == real ? slash + 1 : slash) = 0;
    snprintf(dir, sizeof dir, "%s", real);
    return true;
}

// The rights this kernel can restrict, and a ruleset that handles them all.
uint64_t handledrights(int abi) { return FS_ABI1 | (abi >= 2 ? FS_REFER : 0) | (abi >= 3 ? FS_TRUNCATE : 0); }

int newruleset(uint64_t handled)
{
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
}

// Restricts this thread and every thread it starts from now on to the rules
// added so far; closes the ruleset.
bool enforce(int ruleset, bool ok)
{
#ifdef VANTORD_SANITIZED
    // A sanitizer build reads the process's own maps and threads, at its end too.
    ok = ok && addrule(ruleset, "/proc/self", FS_READ_FILE | FS_READ_DIR);
#endif
    // The time zone is read once, now, while its file can still be opened.
    tzset();
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ok;
}

constexpr uint64_t CHANGES = FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_DIR | FS_MAKE_REG | FS_REFER |
                             FS_TRUNCATE;

// Restricts this thread and every thread it starts from now on.
bool restrict(bool readonly, int treefd)
{
    int abi = landlockabi();
    if (abi < 1)
        return false;
    uint64_t handled = handledrights(abi);
    uint64_t tree = FS_READ_FILE | FS_READ_DIR;
    if (!readonly)
        tree |= CHANGES;
    int ruleset = newruleset(handled);
    if (ruleset < 0)
        return false;
    char dev[PATH_MAX];
    bool ok = (treefd >= 0 ? addrulefd(ruleset, treefd, tree & handled) : addrule(ruleset, "/", tree & handled)) &&
              (!portdir(dev) || addrule(ruleset, dev, FS_READ_FILE | FS_WRITE_FILE)) &&
              // The control socket is removed at the end.
              (!control_dir() || addrule(ruleset, control_dir(), FS_REMOVE_FILE));
    return enforce(ruleset, ok);
}

} // namespace

int openroot(const char *dir)
{
    if (!hostfs_root(dir))
        return err(1, "Opening the served directory '%s': %s", dir, strerror(errno));
    if (!hostfs_kernelbeneath() && landlockabi() < 1)
        return err(1, "--root: this kernel can neither resolve paths beneath a directory (openat2) "
                      "nor restrict a process's file access (Landlock), so '%s' cannot be served alone",
                   dir);
    return ARGS_SERVE;
}

bool confine()
{
    int treefd = hostfs_rootfd();
    if (treefd < 0 && !hostfs_isreadonly())
        return true;
    if (restrict(hostfs_isreadonly(), treefd))
        return true;
    // Without the kernel's restriction the resolution beneath the tree's
    // descriptor still holds, and read-only is kept by the server itself.
    return treefd < 0 || hostfs_kernelbeneath();
}

bool confine_changes(const char *dir)
{
    int abi = landlockabi();
    if (abi < 1)
        return false;
    uint64_t handled = handledrights(abi);
    int ruleset = newruleset(handled);
    if (ruleset < 0)
        return false;
    // Reading and running programs (a sanitizer's symbolizer) stay allowed everywhere.
    bool ok = addrule(ruleset, "/", (FS_EXECUTE | FS_READ_FILE | FS_READ_DIR) & handled) &&
              addrule(ruleset, dir, (FS_READ_FILE | FS_READ_DIR | CHANGES) & handled);
    return enforce(ruleset, ok);
}
