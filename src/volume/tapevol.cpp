// tapevol.cpp: the entered tape's entries of the volume table: listings,
// loads and copies out through the tape code; every change is refused with
// 26, as on a protected disk, and the tape file is never opened for writing.
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "image/tape.h"
#include "link/log.h"
#include "volume/volume.h"

namespace {

int tapeopen(int ch, char *, const volume &v) { return tape_openfile(ch, v.where, v.loc); }

int tapelist(int ch, char *, const volume &v) { return tape_list(ch, v.where, v.loc); }

void tapemkdir(char *, const volume &v) { tape_mkdir(v.where, v.loc); }

void tapescratch(char *, scratchwhat what, const volume &v) { tape_scratch(what == SCRATCH_DIRS, v.where, v.loc); }

void taperename(const volume &, const char *, const char *) { seterror(ST_WRITEPROTECT, 0); }

bool tapecopyout(const volume &v, const char *name, copysource &src)
{
    src.f = tape_readstream(v.loc.path, name, src.type, src.size);
    src.suffix[0] = 0;
    return src.f != nullptr;
}

bool tapeexists(const volume &v, const char *name) { return tape_hasname(v.loc.path, name); }

bool tapecopyin(const volume &, const char *, const copysource &, long, copytarget &)
{
    seterror(ST_WRITEPROTECT, 0);
    return false;
}

// Never reached: no copy into a tape begins.
bool tapecopyend(copytarget &t, bool)
{
    if (t.f)
        fclose(t.f);
    t.f = nullptr;
    return false;
}

void tapeformat(char *, const volume &v)
{
    seterror(ST_WRITEPROTECT, 0);
    fprintf(lf, "New disk \"%s\"\n", quoted(v.loc.path).text);
}

void tapevalidate(char *, const volume &v)
{
    seterror(ST_WRITEPROTECT, 0);
    fprintf(lf, "Validate \"%s\"\n", quoted(v.loc.path).text);
}

} // namespace

// A tape has no sectors: the sector commands answer as in a host directory.
const volops tapevolume = {
    tapeopen, tapelist, tapemkdir, tapescratch, taperename,
    tapecopyout, tapeexists, tapecopyin, tapecopyend,
    tapeformat, tapevalidate, nullptr,
};
