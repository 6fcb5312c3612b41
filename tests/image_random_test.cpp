// image_random_test.cpp: random sequences of saves, replaces, scratches,
// renames, copies, validates and formats inside each image kind, judged
// after every step by the independent checker and the outside tools.
#include <cstdlib>
#include <random>

#include "imagetest.h"

namespace {

// What the model expects of one file, held in files under its name. type is P, S or U. closed is
// false for an entry a killed save left behind; its data is then not compared.
struct mfile {
    std::string data;
    char type = 'P';
    bool closed = true;
};

// A save still open on channel ch, with the bytes the server has accepted so far. replace records
// that the name was already in files at open, not merely that the request asked for replacement.
// gone means a scratch, rename or format took the entry away: later writes and the close must then
// answer NOTFOUND.
struct msave {
    int ch;
    std::string name;
    char type;
    bool replace;
    std::string data;
    bool gone = false;
};

// Builds the key under which extract returns a file, so F1 of type S becomes f1.seq.
std::string hostof(const std::string &name, char type)
{
    std::string h;
    for (char c : name)
        h += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return h + (type == 'S' ? ".seq" : type == 'U' ? ".usr" : ".prg");
}

// A star accepts the rest of the name, even an empty rest, while a question mark needs exactly one
// character. So A* matches A, but A? does not, and F? matches F1.
bool match(const std::string &name, const std::string &pat)
{
    for (size_t i = 0; i < pat.size(); i++) {
        if (pat[i] == '*')
            return true;
        if (i >= name.size() || (pat[i] != '?' && pat[i] != name[i]))
            return false;
    }
    return name.size() == pat.size();
}

// The pool is small so that names collide often. F1 to F3 share a first letter for the patterns,
// and the long name fills all 16 characters of a directory entry. HELLO, which run puts on the
// image, is not here, so only damage and a format can remove it.
const char *NAMES[] = {"A", "B", "C", "D", "E", "F1", "F2", "F3", "LONGERNAME12345X", "Z"};

} // namespace

// Plays random requests against the server and keeps a model of what the image should hold. Each
// step sends a request, compares the answer with the one the model predicts, updates files and
// saves, and usually ends in check, which compares the image itself with the model. A change to
// what a request does must be mirrored in its step, or a later check fails far from the cause.
class ImageRandom : public ImageTest {
protected:
    // Every random choice comes from here, and run seeds it, so adding, removing or reordering a
    // draw changes the whole sequence that follows for a seed.
    std::mt19937 rng;
    std::map<std::string, mfile> files;
    // Holds at most two saves, and gone ones stay listed, keeping their channel, until closesave
    // or kill removes them.
    std::vector<msave> saves;
    int kind = 64;
    std::string image;
    bool reservedok = false; // a killed save's reservations wait for the next change
    // The requests made so far in this run, printed with a failure so that the sequence can be
    // followed.
    std::string trace;

    // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap round, so callers test for an
    // empty list first.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    std::string randname() { return NAMES[pick(std::size(NAMES))]; }
    std::string data(size_t n)
    {
        std::string s(n, 0);
        for (auto &c : s)
            c = static_cast<char>(rng());
        return s;
    }
    // Favours sizes at the edges of a block, which holds 254 data bytes after its two link bytes.
    // Case 2 gives one byte less, the exact size or one more for one to three blocks: 253 to 255,
    // 507 to 509 or 761 to 763.
    size_t randsize()
    {
        switch (pick(8)) {
        case 0: return 0;
        case 1: return 1 + pick(3);
        case 2: return 254 * (1 + pick(3)) + pick(3) - 1;
        case 3: return 20000 + pick(kind == 81 ? 200000 : 60000);
        default: return pick(3000);
        }
    }
    // At most some 64 requests a save, each checked.
    size_t randchunk(size_t size)
    {
        static const size_t c[] = {1, 100, 253, 254, 255, 256, 1000, 4096, 65535};
        // The floor grows with the size: 64000 bytes are sent at least 1001 at a time, so in 64
        // requests. The result is at least 1 even for size 0, so loops that advance by it always
        // end.
        return std::max(c[pick(std::size(c))], std::min<size_t>(size / 64 + 1, 65535));
    }
    // Finds the live save of a name; a gone save no longer holds its name. The pointer lasts only
    // until saves next grows or shrinks.
    msave *saving(const std::string &name)
    {
        for (auto &s : saves)
            if (s.name == name && !s.gone)
                return &s;
        return nullptr;
    }

    // The structure is judged after every call, but reserved blocks and file contents only once no
    // save is open, because an open save holds blocks and an entry the model does not yet list in
    // files.
    void check(const std::string &what)
    {
        SCOPED_TRACE(trace);
        std::string path = tmpdir + "/" + image;
        imagereport r = checkimage(slurp(path), kind);
        ASSERT_EQ(r.faults, std::vector<std::string>{}) << what;
        ASSERT_EQ(r.leaks, 0) << what;
        if (!reservedok && saves.empty()) {
            ASSERT_EQ(r.reserved, 0) << what;
        }
        if (!saves.empty())
            return;
        // cc1541 counts a killed save's reservations and its unclosed entry as faults.
        bool splats = std::any_of(files.begin(), files.end(), [](const auto &f) { return !f.second.closed; });
        // Only the 64 kind goes to this outside tool, so the other kinds rely on checkimage and
        // extract.
        if (kind == 64 && !reservedok && !splats) {
            ASSERT_EQ(validate(path), "") << what;
        }
        auto got = extract(path);
        for (const auto &[name, f] : files) {
            if (!f.closed)
                continue;
            auto it = got.find(hostof(name, f.type));
            ASSERT_TRUE(it != got.end()) << what << ": " << name;
            // An empty file reads back as a single carriage return, so that is what the model
            // expects for it.
            ASSERT_TRUE(it->second == (f.data.empty() ? "\r" : f.data)) << what << ": " << name;
            // Matched files are taken out, so whatever stays in got is on the image without a
            // closed file in the model to account for it.
            got.erase(it);
        }
        // The only leftovers allowed are unclosed entries the model knows of.
        for (const auto &[host, bytes] : got) {
            bool splat = false;
            for (const auto &[name, f] : files)
                splat = splat || (!f.closed && hostof(name, f.type) == host);
            ASSERT_TRUE(splat) << what << ": extra " << host;
        }
    }

    // Opens req for writing on ch: opened when it took; refused as the model
    // says (taken: the name is another file's or being saved) or for a full disk.
    void openwrite(int ch, const std::string &req, bool taken, bool &opened)
    {
        // The result goes out through opened because an ASSERT can only be used in a function
        // returning void. A refusal or a failed assertion leaves opened as the caller set it,
        // which is false.
        int reply = openplain(ch, req);
        if (taken) {
            ASSERT_EQ(reply, 0x06) << trace;
            ASSERT_EQ(status(), EXISTS) << trace;
            return;
        }
        if (reply != 0x04) {
            ASSERT_EQ(status(), FULL) << trace;
            return;
        }
        opened = true;
    }

    void opensave()
    {
        if (saves.size() >= 2)
            return;
        // Takes the lowest free channel from 2 up; channel 1 is left to whole and damage, which
        // can run while these saves are open.
        int ch = 2;
        while (std::any_of(saves.begin(), saves.end(), [&](const msave &s) { return s.ch == ch; }))
            ch++;
        std::string name = randname();
        char type = "PSU"[pick(3)];
        bool replace = pick(3) == 0;
        std::string req = (replace ? "@0:" : "") + name + "," + type + ",W";
        trace += "open " + req + "\n";
        bool exists = files.find(name) != files.end();
        bool opened = false;
        // Replacement gets past an existing file but not past a name that another live save holds.
        openwrite(ch, req, saving(name) || (exists && !replace), opened);
        if (!opened)
            return;
        // Passes exists rather than the request's own flag: a replace request for a name not on
        // the disk simply makes a new entry, which scratchmodel and kill must treat as new.
        saves.push_back({ch, name, type, exists, "", false});
        check(req);
    }

    void writesave()
    {
        if (saves.empty())
            return;
        msave &s = saves[pick(saves.size())];
        std::string d = data(randsize());
        // With no bytes the loop below would send nothing and the step would test nothing.
        if (d.empty())
            d = "x";
        size_t chunk = randchunk(d.size());
        trace += "write " + std::to_string(s.ch) + " " + std::to_string(d.size()) + "/" + std::to_string(chunk) + "\n";
        for (size_t at = 0; at < d.size(); at += chunk) {
            std::string part = d.substr(at, chunk);
            // The free count is read before each request, because the request itself may use
            // blocks up.
            long before = checkimage(slurp(tmpdir + "/" + image), kind).blocksfree;
            std::vector<uint8_t> sent = send(s.ch, part, part.size());
            ASSERT_EQ(sent.size(), 2u) << trace;
            // A zero second byte means the whole part was taken. Otherwise none of it is added to
            // the model, and the save stays open for later writes.
            if (sent[1] == 0x00) {
                ASSERT_FALSE(s.gone) << trace;
                s.data += part;
                continue;
            }
            if (s.gone) {
                ASSERT_EQ(status(), NOTFOUND) << trace;
                break;
            }
            ASSERT_EQ(status(), FULL) << trace;
            // Refused for room while the disk had every block it needed.
            size_t fill = s.data.empty() ? 0 : (s.data.size() - 1) % 254 + 1;
            // The rest of the last block needs no new one. With 300 bytes kept, fill is 46 and
            // room is 208, so a part of 500 needs (500 - 208 + 253) / 254 = 2 blocks, and a
            // refusal is right only if fewer than 2 were free.
            size_t room = 254 - fill;
            size_t need = part.size() > room ? (part.size() - room + 253) / 254 : 0;
            ASSERT_LT(before, static_cast<long>(need)) << trace;
            break;
        }
        check("write");
    }

    void closesave()
    {
        if (saves.empty())
            return;
        size_t i = pick(saves.size());
        // Copied, not referenced, because the erase on the next line would leave a reference
        // pointing at the wrong element or past the end.
        msave s = saves[i];
        saves.erase(saves.begin() + static_cast<long>(i));
        trace += "close " + std::to_string(s.ch) + "\n";
        // Clears the last error first, so that the status read below comes from this close and not
        // from an earlier refused write.
        seterror(ST_OK, 0);
        closech(s.ch);
        if (s.gone) {
            ASSERT_EQ(status(), NOTFOUND) << trace;
        } else {
            ASSERT_EQ(status(), OK) << trace;
            // The model takes the new contents only now. Until the close, a file being replaced
            // keeps its old data in files.
            files[s.name] = mfile{s.data, s.type, true};
        }
        check("close");
    }

    // The image as a killed server leaves it with one save open.
    void kill()
    {
        if (saves.size() != 1)
            return;
        msave s = saves[0];
        trace += "kill " + std::to_string(s.ch) + "\n";
        // The image is read before the close and written back after it, which undoes whatever the
        // close did and leaves the disk as it stood with the save open.
        auto cut = slurp(tmpdir + "/" + image);
        closech(s.ch);
        saves.clear();
        std::ofstream(tmpdir + "/" + image, std::ios::binary)
            .write(reinterpret_cast<const char *>(cut.data()), static_cast<std::streamsize>(cut.size()));
        // A new save leaves an unclosed entry. A replacement leaves the old file as it was, and a
        // gone save had no entry left, so neither changes the model.
        if (!s.gone && !s.replace)
            files[s.name] = mfile{"", s.type, false};
        reservedok = true;
        check("kill");
    }

    // Opens, writes and closes one file on channel 1 within a single step, while other saves may
    // be open. If the disk fills, the file keeps the parts accepted before the refusal.
    void whole(const std::string &name, const std::string &req, const std::string &d, size_t chunk)
    {
        trace += "save " + req + " " + std::to_string(d.size()) + "/" + std::to_string(chunk) + "\n";
        // The comma must be there too, so that a name merely ending in S is not taken for a
        // sequential file. The size is at least 2 whenever the second test matters, as a bare S is
        // not in the pool.
        char type = req.back() == 'S' && req[req.size() - 2] == ',' ? 'S' : 'P';
        bool replace = req[0] == '@';
        auto it = files.find(name);
        bool opened = false;
        openwrite(1, req, saving(name) || (it != files.end() && !replace), opened);
        if (!opened)
            return;
        std::string kept;
        for (size_t at = 0; at < d.size(); at += chunk) {
            std::string part = d.substr(at, chunk);
            long before = checkimage(slurp(tmpdir + "/" + image), kind).blocksfree;
            std::vector<uint8_t> sent = send(1, part, part.size());
            ASSERT_EQ(sent.size(), 2u) << trace;
            if (sent[1] == 0x00) {
                kept += part;
                continue;
            }
            ASSERT_EQ(status(), FULL) << trace;
            // Works out the blocks needed by the same rule as writesave.
            size_t fill = kept.empty() ? 0 : (kept.size() - 1) % 254 + 1;
            size_t room = 254 - fill;
            size_t need = part.size() > room ? (part.size() - room + 253) / 254 : 0;
            ASSERT_LT(before, static_cast<long>(need)) << trace << " at " << kept.size();
            break;
        }
        seterror(ST_OK, 0);
        closech(1);
        // The close succeeds even after a refused part, and the shortened file counts as a closed
        // one.
        ASSERT_EQ(status(), OK) << trace;
        files[name] = mfile{kept, type, true};
        reservedok = false;
        check("save");
    }

    // Half the patterns are plain names. The rest are a letter with a star or question mark, and
    // some, such as A?, match nothing in the pool, so a count of zero is tried too.
    std::string randpattern()
    {
        return pick(2) ? randname() : std::string(1, "ABCDEFLZ"[pick(8)]) + (pick(2) ? "*" : "?");
    }

    // What the model says a scratch of these patterns removes: the answer,
    // with the files and saves it takes marked gone.
    std::string scratchmodel(const std::vector<std::string> &pats)
    {
        auto any = [&](const std::string &name) {
            return std::any_of(pats.begin(), pats.end(), [&](const std::string &p) { return match(name, p); });
        };
        int n = 0;
        for (auto it = files.begin(); it != files.end();) {
            if (any(it->first)) {
                n++;
                it = files.erase(it);
            } else {
                ++it;
            }
        }
        // A new save is not in files, so its entry is counted here.
        for (auto &s : saves)
            if (!s.gone && !s.replace && any(s.name)) {
                s.gone = true;
                n++;
            }
        // A replacement's file was already counted in the loop over files, so the save is only
        // marked gone. Scratching A while A is being replaced answers 001, not 002.
        for (auto &s : saves)
            if (!s.gone && s.replace && any(s.name))
                s.gone = true;
        char want[64];
        snprintf(want, sizeof want, "01, FILES SCRATCHED,%03d,000,000,000\r", n);
        return want;
    }

    // S: with the patterns, answered as the model says.
    void scratch(const std::vector<std::string> &pats)
    {
        std::string list;
        for (const auto &p : pats)
            list += (list.empty() ? "" : ",") + p;
        trace += "scratch " + list + "\n";
        std::string st = command("S:" + list);
        // The model is changed after the command and only here, so scratchmodel must run once per
        // scratch. There is no check in this method; callers do that themselves.
        ASSERT_EQ(st, scratchmodel(pats)) << trace;
    }

    // Byte offset of t/s in an image of the kind.
    size_t offset(int t, int s) const
    {
        // Every track has 40 sectors here, so 40/3 lies at (39 * 40 + 3) * 256 = 400128.
        if (kind == 81)
            return (static_cast<size_t>(t - 1) * 40 + static_cast<size_t>(s)) * 256;
        // The second side of a 71 image starts after the 683 sectors of the first and repeats its
        // layout, so track 36 is counted like track 1 and 36/0 lies at 683 * 256 = 174848.
        size_t n = kind == 71 && t > 35 ? 683 : 0;
        for (int k = 1; k < (t > 35 ? t - 35 : t); k++)
            n += static_cast<size_t>(d64spt(k));
        return (n + static_cast<size_t>(s)) * 256;
    }
    // The chain of the closed entry named name, by its sectors; empty when there is none.
    std::vector<std::pair<int, int>> chainof(const std::vector<uint8_t> &img, const std::string &name) const
    {
        // The first directory sector is 40/3 on an 81 image and 18/1 on the others.
        int t = kind == 81 ? 40 : 18, s = kind == 81 ? 3 : 1;
        // The guard ends the walk if the directory links form a loop; the limit of 4000 sectors
        // below does the same for a file's chain. Links are not checked against the disk's size,
        // so damage calls this only before it changes the image.
        for (int guard = 0; t && guard < 300; guard++) {
            size_t at = offset(t, s);
            for (size_t e = at; e < at + 256; e += 32) {
                std::string n;
                // Names are padded with 0xA0 up to 16 characters.
                for (size_t k = 0; k < 16 && img[e + 5 + k] != 0xA0; k++)
                    n += static_cast<char>(img[e + 5 + k]);
                // The top bit of the type byte marks a closed entry; unclosed and empty ones are
                // passed over.
                if (!(img[e + 2] & 0x80) || n != name)
                    continue;
                std::vector<std::pair<int, int>> c;
                for (int ft = img[e + 3], fs = img[e + 4]; ft && c.size() < 4000;) {
                    c.emplace_back(ft, fs);
                    size_t f = offset(ft, fs);
                    ft = img[f];
                    fs = img[f + 1];
                }
                return c;
            }
            t = img[at];
            s = img[at + 1];
        }
        return {};
    }

    // Damages one file on purpose (a link off the disk, into another file's
    // chain or back into its own): V names the fault and changes nothing,
    // every other change is refused, a scratch of the damaged file (among
    // other names, at times) goes through, and V then finds it sound.
    void damage()
    {
        if (!saves.empty())
            return;
        std::vector<std::string> closed;
        for (const auto &[name, f] : files)
            if (f.closed)
                closed.push_back(name);
        if (closed.empty())
            return;
        std::string path = tmpdir + "/" + image;
        auto img = slurp(path);
        std::string x = closed[pick(closed.size())], y;
        auto cx = chainof(img, x);
        ASSERT_FALSE(cx.empty()) << trace << x;
        // Any sector of the chain may be hit. Its first two bytes are the link to the next sector,
        // and those are what gets overwritten.
        auto [kt, ks] = cx[pick(cx.size())];
        size_t at = offset(kt, ks);
        std::string want;
        int how = static_cast<int>(pick(3));
        // With only one closed file there is no other chain to link into, so this choice falls
        // through to the illegal track below. It also keeps the loop that picks y from running for
        // ever.
        if (how == 1 && closed.size() > 1) {
            do
                y = closed[pick(closed.size())];
            while (y == x);
            auto cy = chainof(img, y);
            ASSERT_FALSE(cy.empty()) << trace << y;
            auto [jt, js] = cy[pick(cy.size())];
            img[at] = static_cast<uint8_t>(jt);
            img[at + 1] = static_cast<uint8_t>(js);
            want = statusline(71, "DIR ERROR", jt, js);
        } else if (how == 2) {
            // Finds the place of the chosen sector in the chain, then links it to itself or an
            // earlier one, as pick(k + 1) gives 0 to k. A link further ahead would make no loop.
            // From the third sector, k is 2 and the target is one of the first three.
            size_t k = 0;
            while (cx[k] != std::pair<int, int>{kt, ks})
                k++;
            auto [jt, js] = cx[pick(k + 1)];
            img[at] = static_cast<uint8_t>(jt);
            img[at + 1] = static_cast<uint8_t>(js);
            want = statusline(71, "DIR ERROR", jt, js);
        } else {
            // Both tracks lie beyond the end of their disks. The sector byte is left alone, so the
            // expected answer quotes whatever was there.
            img[at] = kind == 64 ? 50 : 99;
            want = statusline(66, "ILLEGAL TRACK OR SECTOR", img[at], img[at + 1]);
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
        trace += "damage " + x + " at " + std::to_string(kt) + "/" + std::to_string(ks) + (y.empty() ? "" : " into " + y) + "\n";
        ASSERT_EQ(command("V"), want) << trace;
        ASSERT_EQ(openplain(1, "NEWFILE"), 0x06) << trace;
        ASSERT_EQ(status(), DIRERROR) << trace;
        // Tries one file the damage does not touch, if there is one: scratching it alone is
        // refused as well.
        for (const auto &z : closed)
            if (z != x && z != y) {
                ASSERT_EQ(command("S:" + z), DIRERROR) << trace;
                break;
            }
        ASSERT_TRUE(slurp(path) == img) << trace << "the damaged image is left as it was";
        std::vector<std::string> pats = {x};
        // The extra pattern goes before or after the damaged name, so the scratch must cope with
        // either order.
        if (pick(2))
            pats.insert(pats.begin() + static_cast<long>(pick(2)), randpattern());
        scratch(pats);
        // An ASSERT leaves only the method it stands in, so a failure inside scratch has to be
        // tested for here before going on.
        if (HasFatalFailure())
            return;
        // The scratch alone must make the image sound, before any validate has run.
        ASSERT_EQ(checkimage(slurp(path), kind).faults, std::vector<std::string>{}) << trace;
        trace += "validate\n";
        ASSERT_EQ(command("V"), OK) << trace;
        // Validating drops unclosed entries. No save is open here, so none needs to be kept as in
        // step.
        for (auto it = files.begin(); it != files.end();)
            it = it->second.closed ? std::next(it) : files.erase(it);
        reservedok = false;
        check("mend");
    }

    void step()
    {
        // Whole saves and loads come up three times in 18 each, writes twice and the other steps
        // once. The loads are the default, reached by 14, 16 and 17.
        switch (pick(18)) {
        case 0: case 1: case 2: {
            std::string name = randname();
            bool seq = pick(4) == 0;
            std::string d = data(randsize());
            whole(name, (pick(3) == 0 ? "@0:" : "") + name + (seq ? ",S" : ""), d, randchunk(d.size()));
            break;
        }
        case 3: opensave(); break;
        case 4: case 5: writesave(); break;
        case 6: closesave(); break;
        case 7: {
            // One name or several, each a pattern.
            std::vector<std::string> pats;
            // Three times in four a single pattern, otherwise two or three.
            for (size_t k = pick(4) ? 1 : 2 + pick(2); k--;)
                pats.push_back(randpattern());
            scratch(pats);
            if (HasFatalFailure())
                break;
            reservedok = false;
            check("scratch");
            break;
        }
        case 15: damage(); break;
        case 8: {
            std::string from = randname(), to = randname();
            trace += "rename " + to + "=" + from + "\n";
            std::string st = command("R:" + to + "=" + from);
            auto it = files.find(from);
            bool src = it != files.end() && it->second.closed;
            bool taken = files.count(to) || saving(to);
            // A missing or unclosed source is reported before a taken target. Renaming a file to
            // its own name counts as taken.
            if (!src) {
                ASSERT_EQ(st, NOTFOUND) << trace;
            } else if (taken) {
                ASSERT_EQ(st, EXISTS) << trace;
            } else {
                ASSERT_EQ(st, OK) << trace;
                files[to] = it->second;
                files.erase(from);
                // A live save of the old name can only be a replacement of the renamed file, and
                // it loses its entry with the rename.
                for (auto &s : saves)
                    if (s.name == from)
                        s.gone = true;
            }
            check("rename");
            break;
        }
        case 9: {
            std::string to = randname();
            std::vector<std::string> src;
            // The same source may come up more than once, and its data is then joined in each
            // time.
            for (size_t n = 1 + pick(3); n--;)
                src.push_back(randname());
            std::string list;
            for (auto &s : src)
                list += (list.empty() ? "" : ",") + s;
            trace += "copy " + to + "=" + list + "\n";
            long before = checkimage(slurp(tmpdir + "/" + image), kind).blocksfree;
            std::string st = command("C:" + to + "=" + list);
            bool missing = false;
            std::string joined;
            for (auto &s : src) {
                auto it = files.find(s);
                if (it == files.end() || !it->second.closed)
                    missing = true;
                else
                    joined += it->second.data.empty() ? "\r" : it->second.data;
            }
            if (missing) {
                ASSERT_EQ(st, NOTFOUND) << trace;
            } else if (files.count(to) || saving(to)) {
                ASSERT_EQ(st, EXISTS) << trace;
            } else if (st == FULL) {
                // A full disk is believed only if the joined data needed more blocks than were
                // free: 255 bytes need (255 + 253) / 254 = 2.
                ASSERT_LT(before, static_cast<long>(joined.empty() ? 1 : (joined.size() + 253) / 254)) << trace;
            } else {
                ASSERT_EQ(st, OK) << trace;
                // The copy takes its type from the first source.
                files[to] = mfile{joined, files[src[0]].type, true};
                reservedok = false;
            }
            check("copy");
            break;
        }
        case 10: {
            trace += "validate\n";
            ASSERT_EQ(command("V"), OK) << trace;
            // An unclosed file stays while a replacement of it is open.
            for (auto it = files.begin(); it != files.end();)
                it = it->second.closed || saving(it->first) ? std::next(it) : files.erase(it);
            reservedok = false;
            check("validate");
            break;
        }
        case 11:
            if (pick(4) == 0) {
                trace += "format\n";
                ASSERT_EQ(command(pick(2) ? "N:FRESH,01" : "N:QUICK"), OK) << trace;
                files.clear();
                // Open saves lose their entries but stay listed, so their next write or close is
                // still tried and must be refused.
                for (auto &s : saves)
                    s.gone = true;
                reservedok = false;
                check("format");
            }
            break;
        case 12: kill(); break;
        case 13: {
            // Another program adds a file between two requests.
            std::string name = randname();
            if (kind != 64 || files.count(name) || saving(name))
                break;
            std::string d = data(1 + pick(3000));
            std::ofstream(tmpdir + "/outside.bin", std::ios::binary) << d;
            // The tool is given the name in lower case without the suffix, so the four characters
            // of .prg are cut off again.
            std::string lower = hostof(name, 'P');
            lower.resize(lower.size() - 4);
            trace += "outside " + name + " " + std::to_string(d.size()) + "\n";
            // If the tool fails, the step ends with the model unchanged.
            if (quiet("cc1541 -q -f '" + lower + "' -w '" + tmpdir + "/outside.bin' '" + tmpdir + "/" + image + "'") != 0)
                break;
            files[name] = mfile{d, 'P', true};
            check("outside");
            break;
        }
        default: {
            // Loads agree with the model.
            for (const auto &[name, f] : files) {
                // A name with a live save is skipped; its file is compared once the replacement is
                // closed.
                if (!f.closed || saving(name))
                    continue;
                std::string got = load(name);
                ASSERT_TRUE(got == (f.data.empty() ? "\r" : f.data)) << trace << name << " " << got.size() << " " << f.data.size();
            }
            break;
        }
        }
    }

    void run(int k, const std::string &img, unsigned seed, int steps)
    {
        kind = k;
        image = img;
        rng.seed(seed);
        files.clear();
        saves.clear();
        trace.clear();
        reservedok = false;
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        std::filesystem::remove(tmpdir + "/" + image);
        ASSERT_TRUE(buildimage(tmpdir, image, kind, {"hello.prg"}));
        // The image starts with one file the model must know of, or the first check would report
        // it as extra.
        files["HELLO"] = mfile{sources().at("hello.prg"), 'P', true};
        ASSERT_EQ(command("CD:" + client(image)), OK);
        // Failed assertions only leave the helper they stand in, so the loop looks for them before
        // each step.
        for (int i = 0; i < steps && !HasFatalFailure(); i++)
            step();
        // Closes what is still open, so that the last check, with no save left, compares the
        // contents of every closed file.
        while (!saves.empty() && !HasFatalFailure())
            closesave();
    }
};

// A few fixed seeds in every run; VANTORD_IMAGE_SEEDS=N runs seeds 1 to N
// for a longer hunt. The sanitizer builds, some forty times slower here
// (the thread sanitizer over a hundred), take one seed's first steps.
TEST_F(ImageRandom, SequencesKeepEveryImageSoundAndEveryFileWhole)
{
    const char *e = getenv("VANTORD_IMAGE_SEEDS");
#if defined(__SANITIZE_THREAD__)
    constexpr unsigned SEEDS = 1;
    constexpr int STEPS = 16;
#elif defined(VANTORD_SANITIZED)
    constexpr unsigned SEEDS = 1;
    constexpr int STEPS = 25;
#else
    constexpr unsigned SEEDS = 2;
    constexpr int STEPS = 100;
#endif
    // The variable only changes the number of seeds, not the steps for each. A value that is not a
    // number reads as 0 and runs none.
    unsigned seeds = e ? static_cast<unsigned>(atoi(e)) : SEEDS;
    for (unsigned seed = 1; seed <= seeds; seed++)
        for (auto [k, img] : {std::pair{64, "t.d64"}, std::pair{71, "t.d71"}, std::pair{81, "t.d81"}}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " kind " + std::to_string(k));
            run(k, img, seed, STEPS);
            // Stops at the first failure, so that its trace is not followed by those of later
            // seeds and kinds.
            if (HasFatalFailure())
                return;
        }
}
