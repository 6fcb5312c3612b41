// scratch.cpp: scratching files inside an image: the entries go first, then
// their sectors, so a crash in between leaves only blocks nothing uses.
#include <cstdio>
#include <cstring>
#include <memory>

#include "channels/channels.h"
#include "image/image.h"
#include "image/store.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/petscii.h"

namespace {

// Every sector of the largest image may be a directory sector, and a sound
// image has no more chains than sectors; the walk stops before either table
// would overflow all the same.
constexpr int MAXSECTORS = IMAGEMAX / SECTOR;

struct scratchctx {
    const char *name;
    const char *type;
    int count;
    int sectors[MAXSECTORS][2]; // directory sectors touched
    int nsectors;
    int chains[MAXSECTORS][2];  // first sectors to free
    int nchains;
    const char *path;
};

bool scratchslot(unsigned char *slot, int t, int s, int, void *p)
{
    scratchctx &c = *static_cast<scratchctx *>(p);
    if (slot[DS_TYPE] == 0 || (slot[DS_TYPE] & FT_LOCKED))
        return true;
    char n[IMAGENAME + 1];
    slotname(slot, n);
    if (!matchname(n, c.name) || !matchname(typetext(slot[DS_TYPE]), c.type))
        return true;
    if (c.nsectors == MAXSECTORS || c.nchains + 2 > MAXSECTORS)
        return false;
    char shown[FULLPATH];
    snprintf(shown, sizeof shown, "%s/", c.path);
    appendhost(shown, sizeof shown, n);
    appendhost(shown, sizeof shown, ",");
    appendhost(shown, sizeof shown, typetext(slot[DS_TYPE]));
    fprintf(lf, "Rm \"%s\"\n", shown);
    if ((slot[DS_TYPE] & FT_KIND) != FT_CBM) {
        c.chains[c.nchains][0] = slot[DS_TRACK];
        c.chains[c.nchains][1] = slot[DS_SECTOR];
        c.nchains++;
        if ((slot[DS_TYPE] & FT_REPLACE) && slot[DS_REPLACET]) {
            c.chains[c.nchains][0] = slot[DS_REPLACET];
            c.chains[c.nchains][1] = slot[DS_REPLACES];
            c.nchains++;
        }
    }
    slot[DS_TYPE] = 0;
    c.count++;
    if (c.nsectors == 0 || c.sectors[c.nsectors - 1][0] != t || c.sectors[c.nsectors - 1][1] != s) {
        c.sectors[c.nsectors][0] = t;
        c.sectors[c.nsectors][1] = s;
        c.nsectors++;
    }
    return true;
}

} // namespace

void scratchinimage(const char *path, const char *name, const char *type)
{
    imagestep step(path, true);
    imagefile &file = step.file;
    diskimage &img = step.img;
    int code = step.code ? step.code : dropunfinished(file.fd, img, path);
    if (code) {
        report(code);
        fprintf(lf, "Rm \"%s/", path);
        char shown[FULLPATH] = {};
        appendhost(shown, sizeof shown, name);
        fprintf(lf, "%s\"\n", shown);
        return;
    }
    auto held = std::make_unique<scratchctx>();
    scratchctx &c = *held;
    c.name = name;
    c.type = type;
    c.count = c.nsectors = c.nchains = 0;
    c.path = path;
    eachslot(img, scratchslot, &c);
    if (!c.count) {
        seterror(ST_SCRATCHED, 0);
        char shown[FULLPATH];
        snprintf(shown, sizeof shown, "%s/", path);
        appendhost(shown, sizeof shown, name);
        appendhost(shown, sizeof shown, ",");
        appendhost(shown, sizeof shown, type);
        fprintf(lf, "Rm \"%s\"\n", shown);
        return;
    }
    // The entries go first, then their sectors: a crash between leaves leaked blocks only.
    bool ok = true;
    for (int i = 0; i < c.nsectors; i++)
        ok = ok && put(file.fd, img, c.sectors[i][0], c.sectors[i][1]);
    ok = ok && syncimage(file.fd);
    for (int i = 0; i < c.nchains; i++)
        freechain(img, c.chains[i][0], c.chains[i][1]);
    ok = ok && putbam(file.fd, img) && syncimage(file.fd);
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", path);
        return;
    }
    settled(file.fd);
    seterror(ST_SCRATCHED, c.count);
}
