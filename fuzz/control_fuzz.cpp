// control_fuzz.cpp: libFuzzer target of the control socket's requests: the
// parser, and what each request that parses does to the server, with a swap
// list made of the input.
//
// The input: one byte of flags (bit 0: a file stands open on the line), the
// swap list's text up to the first zero byte, then requests, one a line. The
// served tree holds three disks, a directory and the list; a fourth disk lies
// beside the tree, outside it. After every request the answer must end in its
// one last line, the client must stand inside the tree, and with a file open
// on the line nothing may have moved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "control/control.h"
#include "harness.h"
#include "host/hostfs.h"
#include "image/format.h"
#include "image/image.h"

namespace {

char tree[PATH_MAX];
ctlanswer answer;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "control_fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

void putimage(const std::string &path)
{
    const imageformat *f = imageformatof("x.d64", 174848);
    if (!f)
        abort();
    std::vector<unsigned char> img(f->size);
    image_build(f, "DISK", 4, "01", img.data());
    FILE *out = fopen(path.c_str(), "wbe");
    if (!out || fwrite(img.data(), 1, img.size(), out) != img.size() || fclose(out) != 0)
        abort();
}

bool inside()
{
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return false;
    size_t n = strlen(tree);
    return strncmp(cwd, tree, n) == 0 && (cwd[n] == 0 || cwd[n] == '/');
}

// The answer is lines, the last "ok" or "error: ...".
void checkanswer(const std::string &req)
{
    if (answer.len == 0 || answer.len >= sizeof answer.text || answer.text[answer.len - 1] != '\n')
        fail("answer not ended by a line", req);
    std::string a(answer.text, answer.len - 1);
    size_t nl = a.rfind('\n');
    std::string last = nl == std::string::npos ? a : a.substr(nl + 1);
    if (answer.failed ? last.rfind("error: ", 0) != 0 : last != "ok")
        fail("last line", req + " -> " + last);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harness_init("control");
    // Built once: the requests only read the tree, and the list is written
    // again for every input.
    std::string base = basedir;
    mkdir((base + "/tree").c_str(), 0755);
    mkdir((base + "/tree/sub").c_str(), 0755);
    for (const char *name : {"tree/g1.d64", "tree/g2.d64", "tree/sub/g3.d64", "out.d64"})
        putimage(base + "/" + name);
    if (!realpath((base + "/tree").c_str(), tree) || !hostfs_root(tree))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool held = data[0] & 1;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    const char *zero = static_cast<const char *>(memchr(p, 0, n));
    size_t listlen = zero ? static_cast<size_t>(zero - p) : n;
    std::string list(p, listlen);
    FILE *f = fopen((std::string(tree) + "/autoswap.lst").c_str(), "we");
    if (!f)
        abort();
    fwrite(list.data(), 1, list.size(), f);
    fclose(f);

    if (hostfs_top() != 0)
        abort();
    image_reset();
    ctl_reset();
    channels_reset();
    seterror(ST_IDENTIFY, 0);
    FILE *open = nullptr;
    if (held) {
        open = tmpfile();
        channelmode[1] = MODE_FILE;
        files[1] = open;
    }
    // A disk to start in, so that the swaps have a list to walk.
    if (data[0] & 2)
        image_enter("g1.d64");

    size_t at = zero ? listlen + 1 : n;
    while (at < n) {
        const char *line = p + at;
        const char *nl = static_cast<const char *>(memchr(line, '\n', n - at));
        size_t len = nl ? static_cast<size_t>(nl - line) : n - at;
        at += len + 1;
        std::string req(line, len);
        ctlrequest r;
        const char *why = nullptr;
        if (!ctl_parse(line, len, r, why)) {
            if (!why || !*why || strchr(why, '\n'))
                fail("parse error text", req);
            continue;
        }
        if (strlen(r.arg) >= len + 1)
            fail("argument longer than the request", req);
        char before[NAME_MAX + 1], cwdbefore[PATH_MAX];
        snprintf(before, sizeof before, "%s", mounted);
        if (!getcwd(cwdbefore, sizeof cwdbefore))
            abort();
        answer.len = 0;
        answer.text[0] = 0;
        answer.failed = false;
        ctl_run(r, answer);
        checkanswer(req);
        if (!inside())
            fail("the client left the served tree", req);
        char cwd[PATH_MAX];
        if (held && (strcmp(before, mounted) != 0 || !getcwd(cwd, sizeof cwd) || strcmp(cwd, cwdbefore) != 0))
            fail("moved while a file was open", req);
        int pos, count;
        if (ctl_position(pos, count) && (pos < 1 || pos > count))
            fail("position outside the list", req);
    }
    if (open) {
        channelmode[1] = MODE_CLOSED;
        files[1] = nullptr;
        fclose(open);
    }
    return 0;
}
