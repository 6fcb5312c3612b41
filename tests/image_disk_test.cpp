// image_disk_test.cpp: new disks (image files in host directories, formats of
// an entered image) and validate inside one, judged by cc1541, cbmconvert and
// the independent checker, and replayed write by write as a power cut leaves them.
#include <sys/stat.h>

#include <algorithm>

#include "host/replace.h"
#include "image/store.h"
#include "imagetest.h"
#include "host/hostfs.h"

namespace fs = std::filesystem;

namespace {

// Tracks 1 to 17 hold 21 sectors each, so track 18 begins at 17 * 21 * 256 = 91392 = 0x16500.
// Track t has four bytes at BAM + 4 * t: its free count, then three bitmap bytes in which a set
// bit is a free sector.
constexpr size_t BAM = 0x16500; // 18/0 of a D64
// A directory sector holds entries of 32 bytes. In the first, +2 is the file type and +3 and +4
// are the track and sector where the file starts; the second entry has the same fields 32 bytes
// further on.
constexpr size_t DIRSECTOR = 0x16600; // 18/1

// Replaces the whole file, dropping any longer old content. The stream is a temporary, closed at
// the end of the statement, so the next command sees all the bytes.
void store(const std::string &path, const std::vector<uint8_t> &img)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                static_cast<std::streamsize>(img.size()));
}

// Whether cbmconvert reads the image as one of its kind.
bool cbmreads(const std::string &path)
{
    // cbmconvert unpacks into the current directory, so it gets one of its own that is removed
    // afterwards. The path must be absolute because the cd comes first, and quoted because of
    // names such as "two sides.d71".
    std::string dir = path + ".out";
    fs::create_directory(dir);
    bool ok = quiet("cd '" + dir + "' && cbmconvert -N -d '" + fs::absolute(path).string() + "'") == 0;
    fs::remove_all(dir);
    return ok;
}

// Gives an empty string when s is too short, so that a truncated listing fails a comparison
// instead of making substr throw.
std::string text(const std::string &s, size_t from, size_t n)
{
    return s.size() >= from + n ? s.substr(from, n) : "";
}

} // namespace

// Adds the check the tests share for an image just made or formatted. It builds its path from
// tmpdir and enters the image from there, so the image has to lie directly in tmpdir.
class ImageDisk : public ImageTest {
protected:
    // What every oracle says of an empty image just made: sound, nothing on
    // it, the blocks free of its kind, and the name and ID in its listing.
    void blank(const std::string &image, int kind, const std::string &name, const std::string &id)
    {
        std::string path = tmpdir + "/" + image;
        imagereport r = checkimage(slurp(path), kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        // The directory track is not counted: a D64 has 683 - 19 = 664 blocks, a D71 twice that,
        // and a D81 79 tracks of 40 = 3160.
        EXPECT_EQ(r.blocksfree, kind == 64 ? 664 : kind == 71 ? 1328 : 3160);
        if (kind == 64) {
            EXPECT_EQ(validate(path), "");
        }
        EXPECT_TRUE(cbmreads(path));
        EXPECT_EQ(extract(path).size(), 0u);
        // The caller may still be inside an image. The CD below needs the server back in the host
        // directory that holds this one.
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        ASSERT_EQ(command("CD:" + client(image)), OK);
        // The listing starts with a load address, a line link and a line number of two bytes each,
        // then reverse-on and a quote: the title is at 8. Its 16 characters, a quote and a space
        // put the ID at 26, and after its five characters and a zero byte the next line starts at
        // 32.
        std::string listing = load("$");
        std::string title = name + std::string(16 - name.size(), ' ');
        EXPECT_EQ(text(listing, 8, 16), title);
        EXPECT_EQ(text(listing, 26, 5), id + (kind == 81 ? " 3D" : " 2A"));
        unsigned free = kind == 64 ? 664 : kind == 71 ? 1328 : 3160;
        // The free count stands as the line number, low byte first: 664 = 0x0298 gives 0x98, 0x02.
        EXPECT_EQ(text(listing, 32, 16),
                  std::string("\x01\x01") + char(free & 0xFF) + char(free >> 8) + "BLOCKS FREE.");
        ASSERT_EQ(command("CD_"), OK);
    }
};

// Every image made here is judged twice: from outside as a host file with the right name and size,
// then by blank, which enters it and reads its listing.
TEST_F(ImageDisk, NewImageFilesInHostDirectories)
{
    fs::create_directory(tmpdir + "/sub");
    struct {
        std::string cmd, status, host;
        int kind;
        std::string name, id;
    } cases[] = {
        {"N:WORK.D64,01", OK, "work.d64", 64, "WORK", "01"},
        {"N0:TWO SIDES.D71,AB", OK, "two sides.d71", 71, "TWO SIDES", "AB"},
        {"NEW:BIG.D81,XYZ", OK, "big.d81", 81, "BIG", "XY"}, // a drive takes two characters
        {"N/SUB/:DEEP.D64,99", OK, "sub/deep.d64", 64, "DEEP", "99"},
        {"N:" "\xD7" "IDE.D64,01", OK, "Wide.d64", 64, "WIDE", "01"}, // the host name as for a save
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(command(c.cmd), c.status);
        EXPECT_EQ(log(), "New disk \"" + c.host + "\"\n");
        ASSERT_TRUE(fs::is_regular_file(tmpdir + "/" + c.host));
        // 683, 1366 and 3200 sectors of 256 bytes, with no error bytes appended.
        EXPECT_EQ(fs::file_size(tmpdir + "/" + c.host), c.kind == 64 ? 174848u : c.kind == 71 ? 349696u : 819200u);
        // The title inside the image keeps the shifted W as byte 0xD7, while the host name shows
        // it as a capital letter. The table's plain name is therefore replaced for this case.
        std::string name = c.name;
        if (c.host == "Wide.d64")
            name = "\xD7" "IDE";
        if (c.host.starts_with("sub/")) {
            ASSERT_EQ(chdir((tmpdir + "/sub").c_str()), 0);
            // blank works from tmpdir, so tmpdir points at the subdirectory for the call. A failed
            // ASSERT inside blank returns only from blank, so the old value is put back either
            // way.
            std::string keep = tmpdir;
            tmpdir += "/sub";
            blank("deep.d64", c.kind, name, c.id);
            tmpdir = keep;
            ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        } else {
            blank(c.host, c.kind, name, c.id);
        }
    }
    // A new image takes saves like any other.
    ASSERT_EQ(command("CD:WORK"), OK);
    ASSERT_EQ(save(1, "HELLO", sources().at("hello.prg")), 0x04);
    sound("work.d64", 64, {{"hello.prg", sources().at("hello.prg")}});
    ASSERT_EQ(command("CD_"), OK);
    // Without an unnamed file the image is written under a hidden name first.
    replace_tmpfile = false;
    // An EXPECT and not an ASSERT: the switch is global, and the line that sets it back must be
    // reached even when the command fails.
    EXPECT_EQ(command("N:HIDDEN.D64,01"), OK);
    replace_tmpfile = true;
    blank("hidden.d64", 64, "HIDDEN", "01");
    for (const auto &e : fs::directory_iterator(tmpdir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// A refusal is judged by its status and log line and by the number of directory entries, so a
// half-made or hidden file left behind would show as well.
TEST_F(ImageDisk, RefusedNewImagesTouchNothing)
{
    puthost("taken.d64", "not an image");
    struct {
        std::string cmd, status, log;
    } cases[] = {
        // Without an image kind the command is no disk's, as before.
        {"N:WORK,01", UNKNOWN, ""},
        {"N:WORK.PRG,01", UNKNOWN, ""},
        {"N:WORK.D6,01", UNKNOWN, ""},
        {"N", UNKNOWN, ""},
        {"NEW", UNKNOWN, ""},
        {"N:TAKEN.D64,01", EXISTS, "New disk \"taken.d64\"\n"},
        {"N:WORK.D64", NONAME, "New disk \"work.d64\"\n"},
        {"N:WORK.D64,1", NONAME, "New disk \"work.d64\"\n"},
        {"N:.D64,01", NONAME, "New disk \".d64\"\n"},
        {"N:A*.D64,01", BADNAME, "New disk \"a*.d64\"\n"},
        {"N:A=B.D64,01", BADNAME, "New disk \"a=b.d64\"\n"},
        {"N/NOSUCH/:WORK.D64,01", NOPATH, "New disk \"work.d64\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        seterror(ST_NOPATH, 1); // a line no case expects
        EXPECT_EQ(command(c.cmd), c.status);
        EXPECT_EQ(log(), c.log);
        // The files of sources() and taken.d64 are all that may be there after each case.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmpdir), fs::directory_iterator()),
                  static_cast<long>(sources().size() + 1));
    }
    EXPECT_EQ(gethost("taken.d64"), "not an image");
    // Comes after the table, whose cases expect other errors than PROTECT.
    hostfs_readonly();
    EXPECT_EQ(command("N:WORK.D64,01"), PROTECT);
    EXPECT_FALSE(fs::exists(tmpdir + "/work.d64"));
}

// Covers the two kinds of format: with an ID every sector is written afresh, without one only the
// directory is emptied and the old ID stays. A name of 20 characters is cut to 16.
TEST_F(ImageDisk, FormatInsideAnImage)
{
    struct {
        std::string cmd, status, name, id;
        bool whole; // every sector written afresh
    } cases[] = {
        {"N:FRESH,99", OK, "FRESH", "99", true},
        {"N0:FRESH", OK, "FRESH", "AB", false}, // the ID stays
        {"NEW:" + std::string(20, 'L') + ",XY", OK, std::string(16, 'L'), "XY", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // Each case starts from a newly built image, entered anew, because the case before has
        // emptied t.d64.
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
        const auto before = slurp(tmpdir + "/t.d64");
        ASSERT_EQ(command("CD:T"), OK);
        EXPECT_EQ(command(c.cmd), c.status);
        EXPECT_EQ(log(), "New disk \"t.d64\"\n");
        auto img = slurp(tmpdir + "/t.d64");
        // A quick format leaves the old files' sectors as they were.
        size_t hello = d64at(before[DIRSECTOR + 3], before[DIRSECTOR + 4]);
        EXPECT_EQ(std::equal(img.begin() + hello, img.begin() + hello + 256, before.begin() + hello), !c.whole);
        blank("t.d64", 64, c.name, c.id);
    }
    // An image with error bytes loses them in a whole format.
    ASSERT_TRUE(buildimage(tmpdir, "e.d64", 64, ALL));
    {
        auto img = slurp(tmpdir + "/e.d64");
        // One error byte for each of the 683 sectors follows the data: 174848 + 683 = 175531. They
        // start as 0x05 so that the 0x01 expected later can only come from the format.
        img.resize(175531, 0x05);
        store(tmpdir + "/e.d64", img);
    }
    ASSERT_EQ(command("CD:E"), OK);
    EXPECT_EQ(command("N:CLEAN,01"), OK);
    auto img = slurp(tmpdir + "/e.d64");
    ASSERT_EQ(img.size(), 175531u);
    EXPECT_EQ(std::count(img.begin() + 174848, img.end(), 0x01), 683);
    // The error bytes are cut off so that the checker gets a plain image of 174848 bytes.
    img.resize(174848);
    EXPECT_EQ(checkimage(img, 64).faults, std::vector<std::string>{});
    EXPECT_EQ(checkimage(img, 64).blocksfree, 664);
}

// Each refusal must leave the image byte for byte as it was, whether the command is at fault or
// the image has changed since it was entered.
TEST_F(ImageDisk, RefusedFormatsChangeNothing)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    ASSERT_TRUE(buildimage(tmpdir, "t.d71", 71, {"hello.prg"}));
    ASSERT_TRUE(buildimage(tmpdir, "t.d81", 81, {"hello.prg"}));
    struct {
        std::string image, setup, cmd, status;
    } cases[] = {
        {"t.d64", "", "N:", NONAME},
        {"t.d64", "", "N", NONAME},
        {"t.d64", "", "N:X,1", NONAME},
        {"t.d64", "", "N:A?,01", BADNAME},
        {"t.d64", "", "N:SUB/:X,01", NOPATH},
        {"t.d64", "readonly", "N:X,01", PROTECT},
        {"t.d64", "dosversion", "N:X,01", PROTECT},
        {"t.d64", "gone", "N:X,01", NOTREADY},
        {"t.d71", "dosversion", "N:X,01", PROTECT},
        {"t.d81", "readonly", "N:X,01", PROTECT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image + " " + c.setup + " " + c.cmd);
        std::string path = tmpdir + "/" + c.image;
        // Undoes the mode a read-only case left on this image; without it the image could not be
        // changed for the next case.
        chmod(path.c_str(), 0644);
        image_reset();
        // The image is entered while still sound and altered only afterwards, so the refusal has
        // to come from the format command and not from CD.
        ASSERT_EQ(command("CD:" + client(c.image)), OK);
        const auto clean = slurp(path);
        if (c.setup == "readonly") {
            chmod(path.c_str(), 0444);
        } else if (c.setup == "dosversion") {
            auto img = clean;
            // Byte 2 of the BAM sector is the DOS version, normally 0x41. The offset serves the
            // D71 case too, as its first side is laid out like a D64.
            img[BAM + 2] = 0x42;
            store(path, img);
        } else if (c.setup == "gone") {
            fs::rename(path, path + ".away");
        }
        const auto before = fs::exists(path) ? slurp(path) : std::vector<uint8_t>{};
        EXPECT_EQ(command(c.cmd), c.status);
        // There is nothing to compare while the file is away, so it is only moved back, which the
        // next case on this image needs.
        if (c.setup == "gone")
            fs::rename(path + ".away", path);
        else
            EXPECT_TRUE(slurp(path) == before);
        store(path, clean);
    }
}

// A save open into an image that is formatted or validated: a format takes
// its file with all the others, a validate leaves it be.
TEST_F(ImageDisk, OpenSavesMeetAFormatAndAValidate)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    ASSERT_EQ(command("CD:T"), OK);
    const std::string data = std::string(600, 'a');
    ASSERT_EQ(openplain(2, "OPEN,P,W"), 0x04);
    // Goes out as 254 and 46 bytes, so both saves are partway into their second block when the
    // validate comes.
    send(2, data.substr(0, 300), 254);
    ASSERT_EQ(openplain(3, "@:BIG,P,W"), 0x04);
    send(3, data.substr(0, 300), 254);
    EXPECT_EQ(command("V"), OK);
    // The second reply byte is zero for an accepted write. A validate that freed the blocks of an
    // open save would show here or in the contents compared below.
    EXPECT_EQ(send(2, data.substr(300), 300), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(send(3, data.substr(300), 300), (std::vector<uint8_t>{0x00, 0x00}));
    closech(2);
    closech(3);
    EXPECT_EQ(status(), OK);
    auto expected = sources();
    expected["open.prg"] = data;
    expected["big.prg"] = data;
    sound("t.d64", 64, expected);

    ASSERT_EQ(openplain(2, "LATER,P,W"), 0x04);
    send(2, data.substr(0, 300), 254);
    EXPECT_EQ(command("N:EMPTY,01"), OK);
    // Clears the format's own log line, so that the message looked for must come from the write.
    clearlog();
    EXPECT_EQ(send(2, data.substr(300), 300), (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_EQ(status(), NOTFOUND);
    EXPECT_NE(log().find("the file being saved is gone"), std::string::npos) << log();
    closech(2);
    blank("t.d64", 64, "EMPTY", "01");
}

// Scratch, quick format and whole format each take the file from under an open save. The validate
// that follows must free its blocks although the channel is still open.
TEST_F(ImageDisk, AnOpenSaveThatLostItsFileHoldsNothing)
{
    // The save learns its file is gone only at its next write or its close:
    // a validate in between must not keep the blocks it no longer holds.
    for (std::string lose : {"S:OPEN", "N:EMPTY", "N:EMPTY,01"}) {
        SCOPED_TRACE(lose);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
        ASSERT_EQ(command("CD:T"), OK);
        ASSERT_EQ(openplain(2, "OPEN,P,W"), 0x04);
        send(2, std::string(1000, 'a'), 254);
        // The status is not compared because it differs: a scratch reports a count, a format plain
        // OK.
        command(lose);
        EXPECT_EQ(command("V"), OK);
        imagereport r = checkimage(slurp(tmpdir + "/t.d64"), 64);
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.reserved, 0);
        closech(2);
        EXPECT_EQ(status(), NOTFOUND);
        auto expected = sources();
        // The scratch takes only the open file and leaves the built ones; both formats empty the
        // disk.
        if (lose != "S:OPEN")
            expected.clear();
        sound("t.d64", 64, expected);
    }
    // The sectors the lost save had reserved go to the next save: the lost
    // one's close gives back nothing of them.
    ASSERT_EQ(openplain(2, "LOST,P,W"), 0x04);
    send(2, std::string(1000, 'a'), 254);
    EXPECT_EQ(command("N:EMPTY"), OK);
    ASSERT_EQ(openplain(3, "NEXT,P,W"), 0x04);
    send(3, std::string(300, 'b'), 254);
    closech(2);
    ASSERT_EQ(save(4, "OTHER,P,W", "c"), 0x04);
    EXPECT_EQ(send(3, std::string(300, 'b'), 300), (std::vector<uint8_t>{0x00, 0x00}));
    closech(3);
    EXPECT_EQ(status(), OK);
    sound("t.d64", 64, {{"next.prg", std::string(600, 'b')}, {"other.prg", "c"}});
}

TEST_F(ImageDisk, ValidateRebuildsTheBamFromTheDirectory)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    const auto clean = slurp(tmpdir + "/t.d64");
    int hello = clean[DIRSECTOR + 3], hellos = clean[DIRSECTOR + 4];
    struct {
        std::string setup, status;
        std::vector<std::string> gone; // files the validate removes
    } cases[] = {
        {"", OK, {}},
        {"leak", OK, {}},      // a sector allocated that nothing uses
        {"freeused", OK, {}},  // HELLO's sector marked free
        {"count", OK, {}},     // a free count not its bitmap's
        {"bits", OK, {}},      // bits set past the track's last sector
        {"splat", OK, {"hello.prg"}},
        {"replacing", OK, {}}, // a replacement an earlier process left
        // Each fault named by where it is: the link that loops back, the
        // link off the disk, the sector two chains share, the directory's loop.
        {"loop", statusline(71, "DIR ERROR", hello, hellos), {}},
        {"illegal", statusline(66, "ILLEGAL TRACK OR SECTOR", 36, clean[d64at(hello, hellos) + 1]), {}},
        {"crosslink", statusline(71, "DIR ERROR", hello, hellos), {}},
        {"dirloop", statusline(71, "DIR ERROR", 18, 1), {}},
        {"readonly", PROTECT, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setup);
        std::string path = tmpdir + "/t.d64";
        chmod(path.c_str(), 0644);
        auto img = clean;
        if (c.setup == "leak") {
            allocate(img, 35, 3, true);
            allocate(img, 1, 20, true);
        } else if (c.setup == "freeused") {
            allocate(img, hello, hellos, false);
        } else if (c.setup == "count") {
            img[BAM + 4 * 20]--;
        } else if (c.setup == "bits") {
            img[BAM + 4 * 35 + 3] |= 0x80;
        } else if (c.setup == "splat") {
            img[DIRSECTOR + 2] = 0x02;
        } else if (c.setup == "replacing") {
            img[DIRSECTOR + 2] |= 0x20;
            img[DIRSECTOR + 0x1C] = 35;
            img[DIRSECTOR + 0x1D] = 3;
            allocate(img, 35, 3, true);
            img[d64at(35, 3) + 1] = 10;
        } else if (c.setup == "loop") {
            img[d64at(hello, hellos)] = static_cast<uint8_t>(hello);
            img[d64at(hello, hellos) + 1] = static_cast<uint8_t>(hellos);
        } else if (c.setup == "illegal") {
            img[d64at(hello, hellos)] = 36;
        } else if (c.setup == "crosslink") {
            img[DIRSECTOR + 32 + 3] = static_cast<uint8_t>(hello);
            img[DIRSECTOR + 32 + 4] = static_cast<uint8_t>(hellos);
        } else if (c.setup == "dirloop") {
            img[DIRSECTOR] = 18;
            img[DIRSECTOR + 1] = 1;
        }
        store(path, img);
        if (c.setup == "readonly")
            chmod(path.c_str(), 0444);
        image_reset();
        ASSERT_EQ(command("CD:T"), OK);
        EXPECT_EQ(command("V"), c.status);
        EXPECT_TRUE(log().starts_with("Validate \"t.d64\"\n")) << log();
        if (c.status != OK) {
            EXPECT_TRUE(slurp(path) == img);
            continue;
        }
        if (c.setup.empty()) {
            EXPECT_TRUE(slurp(path) == clean) << "a sound image is left as it is";
        }
        auto expected = sources();
        for (const auto &g : c.gone)
            expected.erase(g);
        sound("t.d64", 64, expected);
        imagereport r = checkimage(slurp(path), 64);
        EXPECT_EQ(r.splats, 0);
        EXPECT_EQ(r.blocksfree, c.gone.empty() ? 540 : 541);
        auto now = slurp(path);
        EXPECT_EQ(now[BAM + 4 * 35 + 3], 0x01) << "17 sectors on track 35, no bit beyond";
        EXPECT_EQ(now[DIRSECTOR + 2] & 0x20, 0) << "no replacement left marked";
    }
}

// A damaged image stays mendable: V names the fault and changes nothing, a
// scratch of the damaged file (alone or among others) goes through and frees
// what only it used, after which V finds the image sound and saves work;
// every other change stays refused while the fault is there.
TEST_F(ImageDisk, ADamagedImageIsMendedByScratchingTheDamagedFile)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    const auto clean = slurp(tmpdir + "/t.d64");
    // The sectors of entry i's chain (0 HELLO, 1 B254, 2 B255, 3 BIG, 4 NOTES).
    auto chain = [&](int i) {
        std::vector<std::pair<int, int>> ts;
        int t = clean[DIRSECTOR + 32 * i + 3], s = clean[DIRSECTOR + 32 * i + 4];
        while (t && ts.size() < 200) {
            ts.emplace_back(t, s);
            size_t at = d64at(t, s);
            t = clean[at];
            s = clean[at + 1];
        }
        return ts;
    };
    const auto big = chain(3), b254 = chain(1);
    ASSERT_GT(big.size(), 6u);
    struct {
        std::string setup, validate;
        std::string scratch, scratched; // the mending scratch and its answer
        std::vector<std::string> gone;
    } cases[] = {
        // BIG's third sector links to track 50.
        {"illegal", statusline(66, "ILLEGAL TRACK OR SECTOR", 50, big[3].second), "S:BIG",
         statusline(1, "FILES SCRATCHED", 1), {"big.prg"}},
        // B254 runs on into BIG's second sector: either may go, here B254.
        {"crosslink", statusline(71, "DIR ERROR", big[1].first, big[1].second), "S:B254",
         statusline(1, "FILES SCRATCHED", 1), {"b254.prg"}},
        // BIG's fifth sector links back to its second; NOTES goes with it.
        {"loop", statusline(71, "DIR ERROR", big[1].first, big[1].second), "S:NOTES,B?G",
         statusline(1, "FILES SCRATCHED", 2), {"big.prg", "notes.seq"}},
        // A directory that loops is no file's fault: nothing mends it by scratching.
        {"dirloop", statusline(71, "DIR ERROR", 18, 1), "S:*", DIRERROR, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setup);
        std::string path = tmpdir + "/t.d64";
        auto img = clean;
        if (c.setup == "illegal") {
            img[d64at(big[2].first, big[2].second)] = 50;
        } else if (c.setup == "crosslink") {
            img[d64at(b254[0].first, b254[0].second)] = static_cast<uint8_t>(big[1].first);
            img[d64at(b254[0].first, b254[0].second) + 1] = static_cast<uint8_t>(big[1].second);
        } else if (c.setup == "loop") {
            img[d64at(big[4].first, big[4].second)] = static_cast<uint8_t>(big[1].first);
            img[d64at(big[4].first, big[4].second) + 1] = static_cast<uint8_t>(big[1].second);
        } else if (c.setup == "dirloop") {
            img[DIRSECTOR] = 18;
            img[DIRSECTOR + 1] = 1;
        }
        store(path, img);
        ASSERT_FALSE(checkimage(img, 64).faults.empty());
        image_reset();
        ASSERT_EQ(command("CD:T"), OK);
        EXPECT_EQ(command("V"), c.validate);
        EXPECT_EQ(command("V"), c.validate) << "and again: nothing was changed";
        // Nothing else gets in: a save, a scratch of a sound file alone.
        EXPECT_EQ(openplain(1, "NEW"), 0x06);
        EXPECT_EQ(status(), DIRERROR);
        EXPECT_EQ(command("S:HELLO"), DIRERROR);
        EXPECT_EQ(command("S:NONE"), DIRERROR);
        EXPECT_TRUE(slurp(path) == img);
        EXPECT_EQ(command(c.scratch), c.scratched);
        if (c.gone.empty()) {
            EXPECT_TRUE(slurp(path) == img);
            continue;
        }
        imagereport r = checkimage(slurp(path), 64);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(command("V"), OK);
        auto expected = sources();
        for (const auto &g : c.gone)
            expected.erase(g);
        sound("t.d64", 64, expected);
        ASSERT_EQ(save(1, "NEW", "new"), 0x04);
        expected["new.prg"] = "new";
        sound("t.d64", 64, expected);
    }
}

// A power cut keeps every write before the last barrier and any selection of
// the writes after it: every such state of a format or a validate is sound.
TEST_F(ImageDisk, EveryPowerCutDuringAFormatOrValidateLeavesASoundImage)
{
    struct {
        std::string cmd;
        bool splat; // HELLO unclosed and a leaked sector first
    } cases[] = {{"N:FRESH,99", false}, {"N:FRESH", false}, {"V", true}};
    // imagesys is shared by the whole process. The real calls are kept here and put back straight
    // after the command, before anything can return early.
    const imagesyscalls real = imagesys;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        std::string path = tmpdir + "/t.d64";
        image_reset();
        fs::remove(path);
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
        auto before = slurp(path);
        if (c.splat) {
            before[DIRSECTOR + 2] = 0x02;
            allocate(before, 35, 3, true);
            store(path, before);
        }
        ASSERT_EQ(command("CD:T"), OK);
        journal.clear();
        imagesys.pwrite = journalwrite;
        imagesys.fdatasync = journalsync;
        EXPECT_EQ(command(c.cmd), OK);
        imagesys = real;
        ASSERT_FALSE(journal.empty());
        // Holds what is certain to be on the disk at the current point of the journal: the old
        // image plus the writes that a barrier has followed.
        std::vector<uint8_t> durable = before;
        size_t since = 0;
        int states = 0;
        // i is the number of journal entries made before the cut, from none to all of them.
        for (size_t i = 0; i <= journal.size(); i++) {
            // Entry i - 1 is a barrier, so the writes from since up to it become durable and the
            // next group starts at i.
            if (i > 0 && journal[i - 1].barrier) {
                for (size_t k = since; k < i - 1; k++)
                    std::copy(journal[k].bytes.begin(), journal[k].bytes.end(), durable.begin() + long(journal[k].at));
                since = i;
            }
            std::vector<size_t> pending;
            for (size_t k = since; k < i; k++)
                if (!journal[k].barrier)
                    pending.push_back(k);
            // n pending writes make 2^n states, so this holds a single cut to 256 images.
            ASSERT_LE(pending.size(), 8u);
            // Each bit of mask says whether one pending write reached the disk. With three
            // pending, mask 5 applies the first and the third, in journal order, so a later write
            // to the same place wins.
            for (unsigned mask = 0; mask < (1u << pending.size()); mask++) {
                std::vector<uint8_t> img = durable;
                for (size_t k = 0; k < pending.size(); k++)
                    if (mask & (1u << k)) {
                        const auto &w = journal[pending[k]];
                        std::copy(w.bytes.begin(), w.bytes.end(), img.begin() + long(w.at));
                    }
                states++;
                // Leaks are not judged here: a cut may leave a block allocated that nothing uses,
                // which loses room but no data. Only the finished image must have none.
                imagereport r = checkimage(img, 64);
                ASSERT_EQ(r.faults, std::vector<std::string>{}) << "after entry " << i << ", mask " << mask;
                // d only points into img, so img must stay alive and unchanged until imagesound
                // returns.
                diskimage d{imageformatof("t.d64", img.size()), img.size(), img.data()};
                char why[80] = {};
                ASSERT_TRUE(imagesound(d, why, sizeof why)) << why;
            }
        }
        // A single write gives three states, one before it and two after; a lone barrier gives
        // only two. More than two thus shows that a write was really tried both ways.
        EXPECT_GT(states, 2);
        imagereport r = checkimage(slurp(path), 64);
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.splats, 0);
    }
}
