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
    const splitname *names;
    int nnames;
    int count;
    int sectors[MAXSECTORS][2]; // directory sectors touched
    int nsectors;
    int chains[MAXSECTORS][2];  // first sectors to free
    int nchains;
    unsigned char ahead[MAXSECTORS][2]; // blocks relative files index past their chains
    int nahead;
    const char *path;
    const diskimage *img;
};

void noteahead(int t, int s, void *p)
{
    scratchctx &c = *static_cast<scratchctx *>(p);
    if (c.nahead < MAXSECTORS) {
        c.ahead[c.nahead][0] = static_cast<unsigned char>(t);
        c.ahead[c.nahead][1] = static_cast<unsigned char>(s);
        c.nahead++;
    }
}

bool scratchslot(unsigned char *slot, int t, int s, int, void *p)
{
    scratchctx &c = *static_cast<scratchctx *>(p);
    if (slot[DS_TYPE] == 0 || (slot[DS_TYPE] & FT_LOCKED))
        return true;
    char n[IMAGENAME + 1];
    slotname(slot, n);
    bool named = false;
    for (int k = 0; k < c.nnames && !named; k++)
        named = matchname(n, c.names[k].pattern) && matchname(typetext(slot[DS_TYPE]), c.names[k].type);
    if (!named)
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
        } else if ((slot[DS_TYPE] & FT_KIND) == FT_REL && slot[DS_SIDET]) {
            // Its side sectors, and the blocks they index ahead of its chain.
            c.chains[c.nchains][0] = slot[DS_SIDET];
            c.chains[c.nchains][1] = slot[DS_SIDES];
            c.nchains++;
            eachahead(*c.img, slot, noteahead, &c);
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

// The names asked for, as the host would spell them, one log line each.
void logasked(const char *path, const splitname *names, int n, bool withtype)
{
    for (int k = 0; k < n; k++) {
        char shown[FULLPATH];
        snprintf(shown, sizeof shown, "%s/", path);
        appendhost(shown, sizeof shown, names[k].pattern);
        if (withtype) {
            appendhost(shown, sizeof shown, ",");
            appendhost(shown, sizeof shown, names[k].type);
        }
        fprintf(lf, "Rm \"%s\"\n", shown);
    }
}

} // namespace

void scratchinimage(const char *path, const splitname *names, int n)
{
    imagestep step(path, true);
    imagefile &file = step.file;
    diskimage &img = step.img;
    // An unsound image takes no change that could spread its fault, but the
    // damaged file itself may go, or the image could never be mended: the
    // scratch is made in memory and written only if it leaves the image sound.
    bool damaged = step.code == ST_DIRERROR;
    int code = step.code ? step.code : dropunfinished(file.fd, img, path);
    if (code && !damaged) {
        report(code);
        logasked(path, names, n, false);
        return;
    }
    auto held = std::make_unique<scratchctx>();
    scratchctx &c = *held;
    c.names = names;
    c.nnames = n;
    c.count = c.nsectors = c.nchains = c.nahead = 0;
    c.path = path;
    c.img = &img;
    eachslot(img, scratchslot, &c);
    if (!c.count) {
        if (damaged)
            report(code);
        else
            seterror(ST_SCRATCHED, 0);
        logasked(path, names, n, !damaged);
        return;
    }
    for (int i = 0; i < c.nchains; i++)
        freechain(img, c.chains[i][0], c.chains[i][1]);
    freesectors(img, c.ahead, c.nahead);
    if (damaged) {
        char why[80];
        if (!imagesound(img, why, sizeof why)) {
            fprintf(lf, "Bad image \"%s\": still %s; nothing scratched.\n", path, why);
            report(code);
            return;
        }
    }
    // The entries go first, then their sectors: a crash between leaves leaked blocks only.
    bool ok = true;
    for (int i = 0; i < c.nsectors; i++)
        ok = ok && put(file.fd, img, c.sectors[i][0], c.sectors[i][1]);
    ok = ok && syncimage(file.fd);
    ok = ok && putbam(file.fd, img) && syncimage(file.fd);
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", path);
        return;
    }
    settled(file.fd);
    seterror(ST_SCRATCHED, c.count);
}
