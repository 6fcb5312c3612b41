// volume.h: where a request's path leads (a host directory or an entered
// image) and the table of operations that each kind of volume fills.
//
// A request resolves its path to a volume once, at its one dispatch point
// below, and then calls through the volume's table; nothing above asks which
// kind it is. An entry a kind leaves empty answers as the server always has
// for that request (31 for a command it does not know).
#pragma once

#include <climits>
#include <cstdio>

#include "image/image.h"
#include "names/parse.h"

// --like-a-drive: in host directories, answer as a drive does where the
// server's own rules differ (a scratch of every match and of several names,
// "$0" as every file, "CD:" and the left arrow as the parent, UI+ and UI-).
extern bool likeadrive;

// The kinds of volume.
enum class volkind { host, image, tape };

// Where one request's path leads.
struct volume {
    volkind kind = volkind::host;
    int where = LOC_HOST; // an image's or a tape's: LOC_IMAGE, LOC_NODIR or LOC_GONE
    imageloc loc{};       // an image's host path and the name after it
};

// Which entries a scratch removes (the values the interpreter passes).
enum scratchwhat : int { SCRATCH_FILES = 0, SCRATCH_DIRS = 1 };

// One source of a copy, found and open for reading.
struct copysource {
    FILE *f = nullptr;
    char type[TYPELEN + 1] = {}; // its type as the client spells it ("PRG")
    char suffix[NAME_MAX + 1] = {}; // a host file's type as its host name spells it (",prg", ".prg")
    long size = 0;
    unsigned reclen = 0; // a relative file's record length; its records are the data
};

// A copy's new file while it is written; it gets its name only at the end.
struct copytarget {
    FILE *f = nullptr;
    int dirfd = -1;                  // host: the directory that is to hold it
    char hidden[NAME_MAX + 1] = {};  // host: its name until then, if it needs one
    char name[NAME_MAX + 1] = {};    // host: its name; image: a relative file's
    // A relative file into an image: its records are gathered and the file
    // made whole at the end.
    unsigned reclen = 0;
    char path[FULLPATH] = {};
};

struct volops {
    // The open of a file and of a listing ("$..."): a reply byte or REPLY_SENT.
    int (*openfile)(int ch, char *name, const volume &v);
    int (*list)(int ch, char *name, const volume &v);
    // Disk commands; cmd is the whole command text, rewritten in place.
    void (*mkdir)(char *cmd, const volume &v);
    void (*scratch)(char *cmd, scratchwhat what, const volume &v);
    // R: the new name and the old one (a pattern), both after the path.
    void (*rename)(const volume &v, const char *newname, const char *oldname);
    // Copy out: the first file matching name (a pattern) open for reading;
    // false with the status set (62 none, 64 a directory).
    bool (*copyout)(const volume &v, const char *name, copysource &src);
    // Whether a file of that name exists (any type); sets no status.
    bool (*exists)(const volume &v, const char *name);
    // Copy in: a new file name of the first source's type that is to take
    // size bytes, written aside; false with the status set (63 taken, 72 when
    // it cannot fit, 26 protected).
    bool (*copyin)(const volume &v, const char *name, const copysource &first, long size, copytarget &t);
    // Ends a copy in: kept, the file gets its name (63 if it was taken
    // meanwhile); dropped, nothing is left. True when the copy stands.
    bool (*copyend)(copytarget &t, bool keep);
    // N: a new image file (in a host directory) or a format (of an image).
    // Validate: empty for host directories, which answer as they always have.
    void (*format)(char *cmd, const volume &v);
    void (*validate)(char *cmd, const volume &v);
    // The sector commands (U1, U2, B-...): false when cmd is none of them;
    // empty for host directories, where they are unknown commands.
    bool (*sector)(const char *cmd, unsigned len);
};

extern const volops hostvolume;
extern const volops imagevolume;
extern const volops tapevolume; // tapevol.cpp

// What the current directory is: an entered image or tape, or a host directory.
volkind volume_current();
// The current directory as a volume, for a command that names no path.
const volops &volume_here(volume &v);
// The one dispatch point of a request whose text names a file (or, with
// PATH_DIR, only directories): where it leads, and the table for it. The
// text may be changed in place as image_locate changes it.
const volops &volume_at(char *text, pathend end, volume &v);
// A disk command names a place only after its colon; without one it is the
// current host directory's.
const volops &volume_ofcommand(char *cmd, volume &v);

// A branch's host directory could not be opened: answers 0x02 at once, sets the
// status from opendir's errno and logs it; gives back REPLY_SENT.
int refusedir(const char *dir);
