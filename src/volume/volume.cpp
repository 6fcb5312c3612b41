// volume.cpp: the one place that decides where a request's path leads, and
// the tables of the host directory and of an entered image.
#include "volume/volume.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "channels/channels.h"
#include "host/replace.h"
#include "image/records.h"
#include "image/tape.h"
#include "volume/hostvol.h"

bool likeadrive = false;

namespace {

// ---------------------------------------------------------------- the image's entries

int imageopen(int ch, char *name, const volume &v)
{
    // '#' alone (or with a buffer number) is a channel that holds a sector.
    if (int reply; v.where == LOC_IMAGE && image_openbuffer(ch, name, reply))
        return reply;
    // Decided on the name as received, as for a host file.
    bool replace = name[0] == '@' && strchr(name, ':');
    return image_openfile(ch, replace, v.where, v.loc);
}

int imagelist(int ch, char *, const volume &v) { return image_list(ch, v.where, v.loc); }

void imagemkdir(char *, const volume &v) { image_mkdir(v.where, v.loc); }

void imagescratch(char *, scratchwhat what, const volume &v)
{
    image_scratch(what == SCRATCH_DIRS, v.where, v.loc);
}

void imagerename(const volume &v, const char *newname, const char *oldname)
{
    image_rename(v.loc.path, newname, oldname);
}

bool imagecopyout(const volume &v, const char *name, copysource &src)
{
    src.f = image_readstream(v.loc.path, name, src.type, src.size, &src.reclen);
    src.suffix[0] = 0;
    return src.f != nullptr;
}

bool imageexists(const volume &v, const char *name) { return image_hasname(v.loc.path, name); }

bool imagecopyin(const volume &v, const char *name, const copysource &first, long size, copytarget &t)
{
    if (image_hasname(v.loc.path, name)) {
        seterror(ST_EXISTS, 0);
        return false;
    }
    if (first.reclen) {
        // Gathered in memory; the file is made whole at the end.
        t.reclen = first.reclen;
        snprintf(t.path, sizeof t.path, "%s", v.loc.path);
        snprintf(t.name, sizeof t.name, "%s", name);
        t.f = fmemopen(nullptr, static_cast<size_t>(size) + 1, "w+");
        if (!t.f)
            errtochannel15(1);
        return t.f != nullptr;
    }
    // What would not fit is refused before anything is written, so that a
    // copy never leaves a cut file in the image.
    long need = size == 0 ? 1 : (size + DATABYTES - 1) / DATABYTES;
    long free = image_blocksfree(v.loc.path);
    if (free < 0)
        return false;
    if (need > free) {
        seterror(ST_FULL, 0);
        return false;
    }
    // An image holds PRG, SEQ and USR files; anything else from the host
    // (a text file's TXT) goes in as a program file.
    const char *type = "PRG";
    for (const char *kind : {"SEQ", "USR"})
        if (strcmp(first.type, kind) == 0)
            type = kind;
    t.f = image_savestream(v.loc.path, name, type);
    return t.f != nullptr;
}

bool imagecopyend(copytarget &t, bool keep)
{
    // A copy into an image is only begun once every source is open and known
    // to fit; one that fails all the same (a source that grew, a read error)
    // leaves no cut file behind.
    // The stream holds up to a write request's worth: its last bytes meet
    // the image here.
    keep = keep && fflush(t.f) == 0;
    if (t.reclen) {
        long len = ftell(t.f);
        bool made = false;
        if (keep && len >= 0) {
            auto held = std::make_unique<unsigned char[]>(static_cast<size_t>(len) + 1);
            rewind(t.f);
            made = fread(held.get(), 1, static_cast<size_t>(len), t.f) == static_cast<size_t>(len) &&
                   image_relmake(t.path, t.name, t.reclen, held.get(), static_cast<size_t>(len));
        }
        fclose(t.f);
        t.f = nullptr;
        return made;
    }
    bool ok = (keep ? fclose(t.f) : closedropped(t.f)) == 0 && keep;
    t.f = nullptr;
    return ok;
}

// N: a new image file in a host directory, or the format of the entered
// image; the image code reads the command's own path and kind. Anything
// else is no new-disk command this server knows.
void newdisk(char *cmd, const volume &)
{
    if (!image_newdisk(cmd))
        seterror(ST_UNKNOWN, 0);
}

void imagevalidate(char *, const volume &) { image_validate(); }

} // namespace

const volops hostvolume = {
    host_openfile, host_list, host_mkdir, host_scratch, host_rename,
    host_copyout, host_exists, host_copyin, host_copyend,
    newdisk, nullptr, nullptr,
};

const volops imagevolume = {
    imageopen, imagelist, imagemkdir, imagescratch, imagerename,
    imagecopyout, imageexists, imagecopyin, imagecopyend,
    newdisk, imagevalidate, image_sectorcommand,
};

volkind volume_current()
{
    return !mounted[0] ? volkind::host : tape_named(mounted) ? volkind::tape : volkind::image;
}

const volops &volume_here(volume &v)
{
    v = volume{};
    if (volume_current() == volkind::host)
        return hostvolume;
    v.kind = volume_current();
    v.where = LOC_IMAGE;
    snprintf(v.loc.path, sizeof v.loc.path, "%s", mounted);
    v.loc.rest = "";
    return v.kind == volkind::tape ? tapevolume : imagevolume;
}

const volops &volume_at(char *text, pathend end, volume &v)
{
    v.where = image_locate(text, end, v.loc);
    v.kind = v.where == LOC_HOST ? volkind::host : tape_named(v.loc.path) ? volkind::tape : volkind::image;
    return v.kind == volkind::host ? hostvolume : v.kind == volkind::tape ? tapevolume : imagevolume;
}

const volops &volume_ofcommand(char *cmd, volume &v)
{
    if (!strchr(cmd, ':')) {
        v = volume{};
        return hostvolume;
    }
    return volume_at(cmd, PATH_FILE, v);
}
