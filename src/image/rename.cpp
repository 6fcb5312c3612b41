// rename.cpp: renaming a file inside an image: one directory entry's name is
// rewritten in place, a single sector write.
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "image/image.h"
#include "image/store.h"
#include "link/log.h"
#include "names/parse.h"

namespace {

struct renamectx {
    const char *name; // pattern of the file to rename
    const char *type;
    const char *newname;
    unsigned char *slot; // the first match
    int t, s;
    bool taken;          // another entry already holds the new name
};

bool renameslot(unsigned char *slot, int t, int s, int, void *p)
{
    renamectx &c = *static_cast<renamectx *>(p);
    if (slot[DS_TYPE] == 0)
        return true;
    char n[IMAGENAME + 1];
    slotname(slot, n);
    // Names are unique whatever their type, so any entry of that name counts.
    if (strcmp(n, c.newname) == 0)
        c.taken = true;
    if (!c.slot && (slot[DS_TYPE] & FT_CLOSED) && matchname(n, c.name) &&
        matchname(typetext(slot[DS_TYPE]), c.type)) {
        c.slot = slot;
        c.t = t;
        c.s = s;
    }
    return true;
}

} // namespace

void image_rename(const char *path, const char *newname, const char *oldname)
{
    if (strchr(newname, static_cast<char>(PAD)) || strpbrk(newname, ":=") || strlen(newname) > IMAGENAME) {
        seterror(ST_BADNAME, 0);
        return;
    }
    char pattern[NAMELEN + 1], type[TYPELEN + 1];
    char mode;
    convertfilename(oldname, ',', pattern, type, &mode);
    if (!type[0])
        snprintf(type, sizeof type, "*");
    imagestep step(path, true);
    if (step.code) {
        report(step.code);
        return;
    }
    imagefile &file = step.file;
    diskimage &img = step.img;
    renamectx c{pattern, type, newname, nullptr, 0, 0, false};
    if (!eachslot(img, renameslot, &c)) {
        seterror(ST_DIRERROR, 0);
        return;
    }
    if (!c.slot) {
        seterror(ST_NOTFOUND, 0);
        return;
    }
    if (c.taken) {
        seterror(ST_EXISTS, 0);
        return;
    }
    memset(c.slot + DS_NAME, PAD, IMAGENAME);
    memcpy(c.slot + DS_NAME, newname, strlen(newname));
    if (!put(file.fd, img, c.t, c.s) || !syncimage(file.fd)) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", path);
        return;
    }
    settled(file.fd);
    seterror(ST_OK, 0);
}
