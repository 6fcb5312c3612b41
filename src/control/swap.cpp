// swap.cpp: swap lists: the disks of a game that spans several, in order, and
// the walk through them.
#include <dirent.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/control.h"
#include "control/swap.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "link/log.h"
#include "names/path.h"

namespace {

// Lines read from a list; a longer list is used up to here.
constexpr int SWAPMAX = 256;
constexpr size_t LINEMAX = 1024;

struct entry {
    char name[LINEMAX];  // as the list's line gives it
    char path[FULLPATH]; // in the served tree
};

// The list as last read; only the holder of the turn reads or changes it.
struct swaplist {
    char path[FULLPATH];
    int n;
    entry e[SWAPMAX];
    // The lines left out and why, for the answer.
    int skipped;
    char why[SWAPMAX][LINEMAX + 64];
};
swaplist list;

// The list given with swap list FILE, "" for none.
char given[FULLPATH];

const char *const LISTNAME = "autoswap.lst";

// Reads the list at path (in the served tree). False when it cannot be read.
bool readlist(const char *path, bool say)
{
    list.n = 0;
    list.skipped = 0;
    snprintf(list.path, sizeof list.path, "%s", path);
    FILE *f = hostfopen(path, "r");
    if (!f)
        return false;
    // Its names are relative to the directory that holds it.
    char dir[FULLPATH];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash)
        slash[1] = 0;
    else
        dir[0] = 0;
    char line[LINEMAX + 2];
    int number = 0;
    while (fgets(line, sizeof line, f)) {
        number++;
        size_t l = strlen(line);
        bool whole = l > 0 && line[l - 1] == '\n';
        if (!whole && !feof(f)) {
            // Too long to be a name: the rest of the line goes too.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        while (l > 0 && (line[l - 1] == '\n' || line[l - 1] == '\r' || line[l - 1] == ' ' || line[l - 1] == '\t'))
            line[--l] = 0;
        const char *name = line + strspn(line, " \t");
        if (!*name || *name == '#')
            continue;
        const char *why = nullptr;
        char full[FULLPATH];
        int r = place_join(dir, name, full, sizeof full);
        if (!whole && !feof(f))
            why = "too long";
        else if (r == PLACE_OUTSIDE)
            why = "outside the served tree";
        else if (r != PLACE_OK)
            why = "too long";
        else if (list.n == SWAPMAX)
            why = "beyond the 256 disks a list may hold";
        else
            why = place_notimage(full);
        if (why) {
            if (say)
                fprintf(lf, "Swap list \"%s\": line %d \"%s\" skipped: %s.\n", quoted(path).text, number,
                        quoted(name).text, why);
            if (list.skipped < SWAPMAX)
                snprintf(list.why[list.skipped++], sizeof list.why[0], "skipped line %d \"%s\": %s", number, name,
                         why);
            continue;
        }
        entry &e = list.e[list.n++];
        snprintf(e.name, sizeof e.name, "%s", name);
        snprintf(e.path, sizeof e.path, "%s", full);
    }
    fclose(f);
    return true;
}

// The list file of any case in the directory here, into out.
bool autolist(const char *here, char *out, size_t size)
{
    DIR *d = hostopendir(here);
    if (!d)
        return false;
    bool found = false;
    while (dirent *de = readdir(d)) {
        if (strcasecmp(de->d_name, LISTNAME) == 0) {
            found = snprintf(out, size, "%s%s", here, de->d_name) < static_cast<int>(size);
            break;
        }
    }
    closedir(d);
    return found;
}

// The image the client stands in, as the list's entries name theirs.
bool current(char *out, size_t size)
{
    char here[FULLPATH];
    if (!mounted[0] || !place_here(here, sizeof here))
        return false;
    return snprintf(out, size, "%s%s", here, mounted) < static_cast<int>(size);
}

int indexof(const char *path)
{
    for (int i = 0; i < list.n; i++)
        if (strcmp(list.e[i].path, path) == 0)
            return i;
    return -1;
}

void sayskipped(ctlanswer &a)
{
    for (int i = 0; i < list.skipped; i++)
        ctl_say(a, "%s", list.why[i]);
}

} // namespace

bool swap_find(bool say, int &pos, int &count, char *where, size_t size)
{
    char image[FULLPATH], here[FULLPATH], path[FULLPATH];
    if (!current(image, sizeof image) || !place_here(here, sizeof here))
        return false;
    // The list given first; then the one beside the image.
    for (int round = 0; round < 2; round++) {
        if (round == 0) {
            if (!given[0])
                continue;
            snprintf(path, sizeof path, "%s", given);
        } else if (!autolist(here, path, sizeof path)) {
            continue;
        }
        if (!readlist(path, say))
            continue;
        int i = indexof(image);
        if (i < 0)
            continue;
        pos = i + 1;
        count = list.n;
        snprintf(where, size, "%s", path);
        return true;
    }
    return false;
}

bool ctl_position(int &pos, int &count)
{
    char where[FULLPATH];
    return swap_find(false, pos, count, where, sizeof where);
}

void ctl_reset() { given[0] = 0; }

void swap_step(ctlverb v, ctlanswer &a)
{
    int pos, count;
    char where[FULLPATH];
    if (!swap_find(true, pos, count, where, sizeof where)) {
        ctl_fail(a, mounted[0] ? "the image \"%s\" is in no swap list" : "the client stands in no image%s",
                 mounted);
        return;
    }
    int to = v == CTL_SWAPHOME ? 0 : v == CTL_SWAPNEXT ? pos % count : (pos + count - 2) % count;
    const char *what = v == CTL_SWAPHOME ? "swap home" : v == CTL_SWAPNEXT ? "swap next" : "swap prev";
    sayskipped(a);
    if (place_refused(a, what))
        return;
    const entry &e = list.e[to];
    if (!place_enter(e.path, a))
        return;
    fprintf(lf, "Swap to \"%s\" (%d of %d)\n", quoted(e.name).text, to + 1, count);
    ctl_say(a, "Swap to \"%s\" (%d of %d)", e.name, to + 1, count);
    ctl_ok(a);
}

void swap_list(const char *file, ctlanswer &a)
{
    char path[FULLPATH];
    if (file[0]) {
        char here[FULLPATH];
        int r = place_here(here, sizeof here) ? place_join(here, file, path, sizeof path) : PLACE_LONG;
        if (r != PLACE_OK) {
            ctl_fail(a, "\"%s\": %s", file, r == PLACE_OUTSIDE ? "outside the served tree" : "too long");
            return;
        }
        if (!readlist(path, true)) {
            ctl_fail(a, "\"%s\": %s", file, strerror(errno));
            return;
        }
        snprintf(given, sizeof given, "%s", path);
        fprintf(lf, "Swap list \"%s\".\n", quoted(path).text);
    } else {
        int pos, count;
        if (!swap_find(true, pos, count, path, sizeof path)) {
            if (!given[0] || !readlist(given, true)) {
                ctl_fail(a, mounted[0] ? "the image \"%s\" is in no swap list" : "the client stands in no image%s",
                         mounted);
                return;
            }
        }
    }
    char image[FULLPATH];
    int at = current(image, sizeof image) ? indexof(image) : -1;
    ctl_say(a, "list: %s", list.path);
    for (int i = 0; i < list.n; i++)
        ctl_say(a, "%c %d %s", i == at ? '*' : ' ', i + 1, list.e[i].name);
    sayskipped(a);
    ctl_ok(a);
}
