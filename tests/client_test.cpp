// client_test.cpp: what the host-side client makes of the server's bytes:
// listings as the screen shows them, raw records, status codes, progress text,
// and a load against a scripted server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "link/link.h"
#include "names/petscii.h"

namespace {

// The round brackets matter: they ask for n copies of 0x20, where braces would list the two values
// as elements.
bytes blanks(size_t n) { return bytes(n, 0x20); }

// Joins the parts in order, so that a test can mix byte lists, padding and text in one expression
// and keep the record layout visible.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// strlen stops at the first zero and leaves out the terminator, so a zero byte that belongs to the
// data has to be given as a part of its own.
bytes text(const char *s) { return bytes(s, s + strlen(s)); }

// The listing of a directory holding '.', '..' and 'hello,prg' of 1000 bytes.
bytes workedexample()
{
    // Each of the four lines is padded to 32 bytes, the first one counting its two leading load
    // address bytes: 8 + 16 + 8, 11 + 15 + 6, 14 + 12 + 6 and 4 + 12 + 13 + 3. A line's number
    // stands low byte first after its two link bytes, so 0x04 0x00 prints as 4. The final two
    // zeros are the link that ends the program.
    return cat({
        {0x01, 0x04, 0x01, 0x01, 0x01, 0x00, 0x12, 0x22}, blanks(16),
        {0x22, 0x20, 0x57, 0x49, 0x4E, 0x33, 0x32, 0x00},
        {0x01, 0x01, 0x00, 0x00, 0x20, 0x20, 0x20, 0x22, 0x2E, 0x2E, 0x22}, blanks(15),
        {0x44, 0x49, 0x52, 0x20, 0x20, 0x00},
        {0x01, 0x01, 0x04, 0x00, 0x20, 0x20, 0x20, 0x22, 0x48, 0x45, 0x4C, 0x4C, 0x4F, 0x22}, blanks(12),
        {0x50, 0x52, 0x47, 0x20, 0x20, 0x00},
        {0x01, 0x01, 0x04, 0x00}, text("BLOCKS USED."), blanks(13), {0x00, 0x00, 0x00},
    });
}

} // namespace

TEST(ClientScreen, ListingAsListPrintsIt)
{
    bytes prog = workedexample();
    // The cut positions below count on this size, so a changed example stops here first.
    ASSERT_EQ(prog.size(), 128u);
    std::string out;
    EXPECT_TRUE(decodelisting(prog, out));
    // The expected text shows the case change: the bytes of HELLO, 0x48 and so on, print in lower
    // case, and the reverse-on code 0x12 in the header prints nothing.
    EXPECT_EQ(out, "1 \"                \" win32\n"
                   "0    \"..\"               dir\n"
                   "4    \"hello\"            prg\n"
                   "4 blocks used.\n");
    // Cut inside the closing line, and inside its end-of-program link.
    for (size_t cut : {size_t{100}, size_t{127}}) {
        // The closing line starts at byte 96. A cut at 100 keeps its link and number but none of
        // its text; a cut at 127 lacks only the second byte of the final link. Both must be
        // reported as incomplete.
        SCOPED_TRACE(cut);
        out.clear();
        // The cast is there because iterator offsets are signed while the cut is a size_t.
        EXPECT_FALSE(decodelisting(bytes(prog.begin(), prog.begin() + static_cast<long>(cut)), out));
        EXPECT_EQ(out.substr(0, 2), "1 ") << "the lines before the cut are kept";
    }
}

TEST(ClientScreen, PetsciiAsHostCharacters)
{
    // Reverse on, unshifted and shifted A, the left-arrow replacement, a
    // graphics code (the character a host name keeps it as), reverse off,
    // the shifted blank, blank.
    const uint8_t p[] = {0x12, 0x41, 0xC1, 0xA4, 0xFF, 0x92, 0xA0, 0x20};
    EXPECT_EQ(screentext(p, sizeof p), "aA_ÿ? ");
    EXPECT_EQ(topet("Ab_["), std::string("\xC1\x42\xA4\xDB"));
}

TEST(ClientScreen, CommandEscapesAndAnswers)
{
    struct {
        const char *typed;
        bool ok;
        std::string sent;
    } cases[] = {
        {"m-r\\x00\\xC0\\x0d", true, std::string("M-R\x00\xC0\x0D", 6)},
        {"t-ra", true, "T-RA"},
        // Either case is the client's unshifted letters, as a drive manual prints them.
        {"T-RA", true, "T-RA"},
        {"N:Test.D64,iD", true, "N:TEST.D64,ID"},
        {"cd//Games/:x", true, "CD//GAMES/:X"},
        {"s:\\xC8ello", true, "S:\xC8" "ELLO"}, // a shifted letter only as its byte
        {"a\\\\b", true, topet("a\\b")},
        {"\\", false, ""},
        {"\\x", false, ""},
        {"\\x0", false, ""},
        {"\\xg0", false, ""},
        {"\\n", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        std::string out;
        EXPECT_EQ(topetescaped(c.typed, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.sent);
        }
    }
    EXPECT_EQ(answertext(text("SAT. 08/31/91 11:30:00 PM")), "SAT. 08/31/91 11:30:00 PM");
    EXPECT_EQ(answertext(bytes{0x06, 0x26, 0x00}), "\\x06\\x26\\x00") << "one byte not printable: all as hex";
    EXPECT_EQ(answertext(bytes{}), "");
}

TEST(ClientScreen, RawRecordsAsATable)
{
    // A raw record is 32 bytes. Here the name takes 16, padded with zeros or blanks, then come
    // eight bytes starting with the size, the attribute byte, three letters of type and four bytes
    // for the time.
    bytes header = cat({blanks(16), bytes(8, 0), {0x03, 0x44, 0x49, 0x52}, bytes(4, 0)});
    bytes hello = cat({{0x48, 0x45, 0x4C, 0x4C, 0x4F}, bytes(11, 0), {0xE8, 0x03, 0x00, 0x00, 0x80, 0, 0, 0, 0xF1},
                       {0x50, 0x52, 0x47}, {0x1E, 0xED, 0x6C, 0xAF}});
    // The reply opens with one lead byte I, then the records follow without separators, the header
    // first.
    bytes raw = cat({{'I'}, header, hello});
    std::string out;
    EXPECT_TRUE(rawtable(raw, out));
    // The size is stored low byte first, so 0xE8 0x03 prints as 1000. A time of four zeros prints
    // as a dash, and the attribute is shown both as letters and in hex.
    EXPECT_EQ(out, "kind  perm    size       modified             type  name\n"
                   "head  ---- 03          0 -                    dir   \"                \"\n"
                   "file  hrw- F1       1000 2024-03-15 13:45:30  prg   \"hello\"\n");
    // This leaves 64 bytes: the lead byte, the whole header and 31 of the 32 bytes of the second
    // record.
    raw.pop_back();
    EXPECT_FALSE(rawtable(raw, out)) << "a record cut short";
    EXPECT_FALSE(rawtable(cat({{'X'}, header}), out)) << "no lead byte";
}

TEST(ClientScreen, FilesOfAListingThatMatch)
{
    // Builds one record in the layout of the DE_ offsets. Everything not set stays zero, which
    // also pads name and type. Only the lowest byte of the size is written, so test sizes must
    // stay below 256.
    auto record = [](const char *name, const char *type, uint8_t attr, uint8_t size) {
        bytes r(DIRENTRY, 0);
        memcpy(&r[DE_NAME], name, strlen(name));
        memcpy(&r[DE_TYPE], type, strlen(type));
        r[DE_SIZE] = size;
        r[DE_ATTR] = attr;
        return r;
    };
    // The low bits tell a file (1) from a directory (3). Bit 0x80 marks a file as closed; without
    // it the file is still being written and must not be offered for loading.
    const uint8_t closedfile = 0x80 | 0x30 | 1, openfile = 0x30 | 1, dir = 0x80 | 0x30 | 3;
    bytes raw = cat({{'I'}, record("", "DIR", dir, 0), record("HELLO", "PRG", closedfile, 10),
                     record("HELP", "PRG", openfile, 20), record("HEAP", "DIR", dir, 0),
                     record("HENS", "SEQ", closedfile, 30)});
    // The pattern may carry a type after a comma, and its first letter is enough: S finds SEQ. An
    // empty pattern selects the same files as a star would. HELP matches by name yet yields
    // nothing, because its record lacks the closed bit.
    struct {
        const char *pattern, *names;
    } cases[] = {
        {"HE*", "HELLO,PRG,10 HENS,SEQ,30 "}, // not a file still open, nor a directory
        {"*,S", "HENS,SEQ,30 "},
        {"HELLO,PRG", "HELLO,PRG,10 "},
        {"", "HELLO,PRG,10 HENS,SEQ,30 "},
        {"HELP", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string got;
        for (const remotefile &f : matchfiles(raw, c.pattern))
            got += f.name + "," + f.type + "," + std::to_string(f.size) + " ";
        EXPECT_EQ(got, c.names);
    }
}

TEST(ClientStatus, CodesThatFail)
{
    // The code is the number at the start of the line, and -1 when there is none. That -1 counts
    // as a failure, so an empty reply is not taken for success. 73 is the server naming itself, so
    // it does not fail although the number is high.
    struct {
        const char *line;
        int code;
        bool failed;
    } cases[] = {
        {"00, OK,000,000,000,000", 0, false},
        {"01, FILES SCRATCHED,000,000,000,000", 1, false},
        {"23, CRC ERROR,000,000,000,000", 23, true},
        {"63, FILE EXISTS,000,000,000,000", 63, true},
        {"73, VANTOR 0.20 TAVREL,000,000,000,000", 73, false},
        {"80, UNKNOWN ERROR,000,000,000,000", 80, true},
        {"", -1, true},
        {"x0, OK", -1, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(statuscode(c.line), c.code);
        EXPECT_EQ(statusfailed(statuscode(c.line)), c.failed);
    }
}

TEST(ClientProgress, Figures)
{
    // The arguments are bytes done, bytes in all and milliseconds. 51200 bytes in 1000 ms are 50
    // KiB/s, and the 51200 left take one more second.
    EXPECT_EQ(progresstext(51200, 102400, 1000), "50.0 KiB / 100.0 KiB  50%  50.0 KiB/s  0:01 left");
    // With no time passed there is no rate, so neither speed nor remaining time can be worked out
    // and dashes stand in for them.
    EXPECT_EQ(progresstext(0, 5000, 0), "0 B / 4.9 KiB  0%  -/s  --:-- left");
    EXPECT_EQ(progresstext(1000, 0, 2000), "1000 B  500 B/s") << "size not known: no share, no time";
    // 360000 bytes remain at 100 B/s, which is 3600 seconds and brings in the hours field. The
    // share, about 0.03 percent, shows as 0%.
    EXPECT_EQ(progresstext(100, 3600 * 100 + 100, 1000), "100 B / 351.7 KiB  0%  100 B/s  1:00:00 left");
    // One of several files: which, its own figures, the share of the whole.
    EXPECT_EQ(progressline("[2/3] b", "1000 B  500 B/s", 3072, 4096), "[2/3] b  1000 B  500 B/s  | all 3.0 KiB 75%");
    EXPECT_EQ(progressline("[1/2] a", "1 B  -/s", 1, 0), "[1/2] a  1 B  -/s  | all 1 B") << "whole not known";
}

TEST(ClientStatus, WhatACommandsLineMeans)
{
    // A scratch counts its files in the number after the text: an image says
    // how many went, a host directory says 00 for one and 01 with 000 for none.
    struct {
        const char *line;
        // The number in the first field after the text, or -1 when the line has none.
        int number;
        // Whether the command was meant to remove something. Only then is code 01 with a count of
        // 000 a failure; the same line after a plain cmd is a success. A missing count (-1) is not
        // read as zero, so it does not fail either.
        bool removes;
        int exitstatus;
        // The advice depends on the command as well as the code: 63 suggests -f after put but says
        // nothing after md, which has no such option here.
        const char *verb, *hint;
    } cases[] = {
        {"01, FILES SCRATCHED,001,000,000,000", 1, true, EXIT_OK, "rm", ""},
        {"01, FILES SCRATCHED,012,000,000,000", 12, true, EXIT_OK, "rm", ""},
        {"01, FILES SCRATCHED,000,000,000,000", 0, true, EXIT_FAILED, "rm", "nothing was removed"},
        {"01, FILES SCRATCHED,000,000,000,000", 0, true, EXIT_FAILED, "rd", "nothing was removed"},
        {"01, FILES SCRATCHED,000,000,000,000", 0, false, EXIT_OK, "cmd", ""},
        {"00, OK,000,000,000,000", 0, true, EXIT_OK, "rm", ""},
        {"62, FILE NOT FOUND,000,000,000,000", 0, true, EXIT_FAILED, "rm", ""},
        {"63, FILE EXISTS,000,000,000,000", 0, false, EXIT_FAILED, "put", "use put -f to replace it"},
        {"63, FILE EXISTS,000,000,000,000", 0, false, EXIT_FAILED, "md", ""},
        {"72, PARTITION FULL,000,000,000,000", 0, false, EXIT_FAILED, "put", ""},
        {"01, FILES SCRATCHED", -1, true, EXIT_OK, "rm", ""},
        {"01, X,", -1, true, EXIT_OK, "rm", ""},
        {"", -1, false, EXIT_FAILED, "status", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.line);
        EXPECT_EQ(statusnumber(c.line), c.number);
        EXPECT_EQ(commandexit(c.line, c.removes), c.exitstatus);
        EXPECT_EQ(statushint(c.verb, c.line), c.hint);
    }
}

TEST(ClientNames, WhatAFileIsSavedAs)
{
    // Only the last part of the path counts. An ending of prg, seq or usr, in either case, becomes
    // a comma and the type in lower case, but only when it is the very last ending and a stem
    // stands before it: archive.prg.gz keeps its name.
    struct {
        const char *file, *saved;
    } cases[] = {
        {"game.prg", "game,prg"},
        {"dir/notes.SEQ", "notes,seq"},
        {"Data.Usr", "Data,usr"},
        {"greeting", "greeting"},
        {"notes.txt", "notes.txt"},
        {"archive.prg.gz", "archive.prg.gz"},
        {".prg", ".prg"}, // no stem: the whole name
        {"a.prg/b", "b"},
        {"tree/x.seqq", "x.seqq"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(savename(c.file), c.saved);
    }
    // The name alone is cut to 16 characters. What stands before it, a path up to the colon or the
    // @: prefix, and the type after the comma are kept whole, however long. For example the 17
    // letters of seventeencharacte lose their last one, while ,seq stays.
    struct {
        const char *name, *kept;
    } cuts[] = {
        {"averyveryverylongfilename.txt", "averyveryverylon"},
        {"sixteencharacter", "sixteencharacter"},
        {"seventeencharacte,seq", "seventeencharact,seq"},
        {"/tree/averyveryverylongdir/:averyveryverylongname,prg", "/tree/averyveryverylongdir/:averyveryverylon,prg"},
        {"@:averyveryverylongfilename", "@:averyveryverylon"},
        {"short,averyveryverylongtype", "short,averyveryverylongtype"},
    };
    for (auto &c : cuts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keptname(c.name), c.kept);
    }
}

TEST(ClientNames, CharactersTheClientHasNot)
{
    const struct {
        const char *host, *held, *replaced;
    } cases[] = {
        {"plain name", "plain name", ""},
        // U+00A0..U+00FF the server keeps, but for the codes its tables change.
        {"grüße.txt", "grüße.txt", ""},
        {"àéîõüçñýÿ ÀÜÝÞß °±½¿", "àéîõüçñýÿ ÀÜÝÞß °±½¿", ""},
        {"ÁÄÅÉÎÕÇÑ ¤", "AAAEIOCN _", "Á Ä Å É Î Õ Ç Ñ ¤"},
        {"Æsir œuvre ĳs Ð×Ø", "AEsir oeuvre ijs DxO", "Æ œ ĳ Ð × Ø"},
        {"Łódź Šibenik Ōsaka", "Lódz Sibenik Osaka", "Ł ź Š Ō"},
        {"€ 5 ÷ π \u0085", "_ 5 ÷ _ _", "€ π \u0085"},
        {"日本", "__", "日 本"},
        {"😀x", "_x", "😀"},
        // Bytes that are no UTF-8: a lone continuation byte, a cut sequence,
        // an overlong '/', a surrogate.
        {"a\x80" "b", "a_b", "\\x80"},
        {"c\xc3", "c_", "\\xC3"},
        {"\xc0\xaf" "d", "__d", "\\xC0 \\xAF"},
        {"\xed\xa0\x80", "___", "\\xED \\xA0 \\x80"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.host);
        std::string replaced;
        EXPECT_EQ(clientname(c.host, &replaced), c.held);
        EXPECT_EQ(replaced, c.replaced);
    }
    // What a save tells: the characters replaced, and the cut counted in characters.
    EXPECT_EQ(savedas("x", "€-Ärger.txt"), "saved x as _-Arger.txt (€ Ä: not in the client's characters)");
    EXPECT_EQ(savedas("x", "überlänge-dateiname.txt"), "saved x as überlänge-datein (a name holds 16 characters)");
    EXPECT_EQ(savedas("x", "Ärger-mit-langem-namen,seq"),
              "saved x as Arger-mit-langem,seq (Ä: not in the client's characters; a name holds 16 characters)");
    EXPECT_EQ(savedas("x", "grüße"), "");
    // Looked up, a name is the client's bytes: its codes up to U+00FF, and
    // any other character as the server lists it, as its bytes.
    EXPECT_EQ(clientbytes("grüße"), "gr\xFC\xDF" "e");
    EXPECT_EQ(clientbytes("Ä€\xff"), "\xC4\xE2\x82\xAC\xFF");
    EXPECT_EQ(topet("grüße"), "\x47\x52\xFC\xDF\x45");
    // And listed, the server's codes come back as the characters they stand for.
    const std::string listed = "\x47\x52\xFC\xDF\x45\xE2\x82\xAC\xC1\xA0\x85";
    EXPECT_EQ(screentext(reinterpret_cast<const uint8_t *>(listed.data()), listed.size()), "grüße€A?");
}

TEST(ClientNames, LocalStyleNamesMeanTheFileTheyWereSavedAs)
{
    const struct {
        const char *name;
        char sep;
        std::vector<std::string> meanings;
    } cases[] = {
        {"game.prg", ',', {"game,prg"}},
        {"NOTES.Seq", '=', {"NOTES=seq"}},
        {"/tree/:x.usr", ',', {"/tree/:x,usr"}},
        {"*.prg", '=', {"*=prg"}},
        {"test.d64", ',', {"test.d64", "test,d64"}},
        {"archive.tar.gz", '=', {"archive.tar.gz", "archive.tar=gz"}},
        {"greeting", ',', {"greeting"}},
        {"hello,s", ',', {"hello,s"}},
        {"*=s", '=', {"*=s"}},
        {".profile", ',', {".profile"}},
        {"trailing.", ',', {"trailing."}},
        {"", '=', {""}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookupnames(c.name, c.sep), c.meanings);
    }
    const struct {
        const char *command;
        std::vector<std::string> meanings;
    } commands[] = {
        {"s:game.prg", {"s:game=prg"}},
        {"S0:/tree/:notes.seq", {"S0:/tree/:notes=seq"}},
        {"s:test.d64", {"s:test.d64", "s:test=d64"}},
        {"r:new.prg=game.prg", {"r:new=game,prg"}},
        {"r:new=game.prg", {"r:new=game,prg"}},
        {"r:new.d64=test.d64", {"r:new.d64=test.d64", "r:new=test,d64"}},
        {"c:both=one.prg,two.prg", {"c:both=one.prg,two.prg"}},
        {"i", {"i"}},
        {"m-r\\x00", {"m-r\\x00"}},
    };
    for (auto &c : commands) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(commandnames(c.command), c.meanings);
    }
}

TEST(ClientLine, WhichDevicesArePtys)
{
    // The answer comes from the device number alone, so none of these devices has to exist on the
    // machine. 136 and 143 are the two ends of the pts range, and 144 lies just past it.
    const struct {
        unsigned major, minor;
        bool pty;
    } cases[] = {
        {136, 0, true},   // /dev/pts/0
        {143, 1023, true}, // the last of the pts majors
        {3, 0, true},     // an old-style pty's slave, /dev/ttyp0
        {4, 64, false},   // /dev/ttyS0
        {188, 0, false},  // /dev/ttyUSB0
        {166, 0, false},  // /dev/ttyACM0
        {5, 2, false},    // /dev/ptmx, the master side
        {144, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ptydevice(makedev(c.major, c.minor)), c.pty) << c.major << ":" << c.minor;
}

namespace {

// Reads exactly n bytes of a scripted server's connection; false at its end.
bool takeall(int fd, uint8_t *p, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A read reply with CRC framing: data, and the end flag.
bytes readreply(const bytes &data, uint8_t end)
{
    unsigned wire = 0xFFFF - static_cast<unsigned>(data.size());
    bytes b(3 + data.size());
    b[1] = static_cast<uint8_t>(wire & 0xFF);
    b[2] = static_cast<uint8_t>(wire >> 8);
    std::copy(data.begin(), data.end(), b.begin() + 3);
    b.push_back(crcrun(0, b.data() + 1, b.size() - 1));
    b.push_back(end);
    return b;
}

// A listening TCP socket on a free loopback port, for a scripted server; the
// client's device for it in device.
int listenloopback(std::string &device)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    device = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    return l;
}

// Plays the server of one TCP connection for a load of "F" on channel 0: the
// file's one block "abc" ends short (as the end of the file, and a read error,
// end a block), and channel 15 holds status. Every request is CRC-framed.
void servefile(int listenfd, const std::string &status)
{
    int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    auto take = [&](uint8_t *p, size_t n) { return takeall(fd, p, n); };
    auto block = [&](const std::string &data) { return readreply(bytes(data.begin(), data.end()), END_SHORT); };
    uint8_t cmd;
    while (take(&cmd, 1)) {
        bytes reply;
        uint8_t h[5];
        if (cmd == (CMD_OPEN | CMD_CRC)) {
            uint8_t ch = 0, c = 1;
            take(&ch, 1);
            while (c && take(&c, 1)) {
            }
            take(h, 2);
            reply = {static_cast<uint8_t>(ch == 15 ? OPEN_COMMAND : OPEN_READ)};
        } else if (cmd == (CMD_READ | CMD_CRC) && take(h, 5)) {
            reply = block(h[0] == 15 ? status + "\r" : "abc");
        } else if (cmd == (CMD_CLOSE | CMD_CRC) && take(h, 3)) {
            reply = {0x00};
        } else {
            break;
        }
        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            break;
    }
    close(fd);
}

} // namespace

// A load whose data end short is whole only when the status line says no
// read error cut it: the local file is kept only then.
TEST(ClientLine, LoadCutByAReadErrorFails)
{
    const struct {
        std::string status;
        int exit;
    } cases[] = {
        {"00, OK,000,000,000,000", EXIT_OK},
        {"23, READ ERROR,000,000,000,000", EXIT_FAILED},
    };
    char tmpl[] = "/tmp/vantor-load-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string file = std::string(tmpl) + "/f";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        std::string device;
        int l = listenloopback(device);
        ASSERT_GE(l, 0);
        std::thread server(servefile, l, c.status);
        line_device(device.c_str());
        linedown = false;
        EXPECT_EQ(getfile("F", "F", file, 0, "", nullptr), c.exit);
        line_close();
        server.join();
        close(l);
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.exit == EXIT_OK);
        unlink(file.c_str());
    }
    rmdir(tmpl);
}

namespace {

// Plays the server of one TCP connection for a get of "*" into a directory:
// a raw listing of five files of 3 bytes each, as the listing says, where
// BAD is not found when opened and BIG has grown past one block since. Every
// other file holds "abc". Channel 15 tells how the last open went.
void servemany(int listenfd, unsigned block, std::string &asked)
{
    int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    auto take = [&](uint8_t *p, size_t n) { return takeall(fd, p, n); };
    auto reply = readreply;
    const char *names[] = {"A", "BAD", "BIG", "C", "D"};
    bytes listing(1 + DIRENTRY, 0);
    for (const char *n : names) {
        bytes rec(DIRENTRY, 0);
        memcpy(rec.data() + DE_NAME, n, strlen(n));
        memcpy(rec.data() + DE_TYPE, "PRG", 3);
        rec[DE_ATTR] = ATTR_CLOSED | KIND_FILE;
        rec[DE_SIZE] = 3;
        listing.insert(listing.end(), rec.begin(), rec.end());
    }
    std::string open[16];
    int reads[16] = {};
    std::string status = "00, OK,000,000,000,000";
    uint8_t cmd;
    while (take(&cmd, 1)) {
        bytes out;
        uint8_t h[5];
        if (cmd == (CMD_OPEN | CMD_CRC)) {
            uint8_t ch = 0, c = 1;
            take(&ch, 1);
            std::string name;
            while (take(&c, 1) && c)
                name += static_cast<char>(c);
            take(h, 2);
            if (ch == 15) {
                out = {OPEN_COMMAND};
            } else {
                asked += name + " ";
                bool found = name != "BAD,PRG";
                status = found ? "00, OK,000,000,000,000" : "62, FILE NOT FOUND,000,000,000,000";
                open[ch & 15] = found ? name : "";
                reads[ch & 15] = 0;
                out = {static_cast<uint8_t>(found ? OPEN_READ : OPEN_NOTHING)};
            }
        } else if (cmd == (CMD_READ | CMD_CRC) && take(h, 5)) {
            int ch = h[0] & 15;
            const std::string &name = open[ch];
            if (ch == 15) {
                std::string line = status + "\r";
                out = reply(bytes(line.begin(), line.end()), END_SHORT);
            } else if (name == "$") {
                out = reply(listing, END_SHORT);
            } else if (name.empty()) {
                out = {0x00, 0x00, 0x00, 0x00, 0x00}; // the channel is not open
            } else if (name == "BIG,PRG" && reads[ch]++ == 0) {
                out = reply(bytes(block, 'x'), END_MORE);
            } else {
                out = reply(text("abc"), END_SHORT);
            }
        } else if (cmd == (CMD_CLOSE | CMD_CRC) && take(h, 3)) {
            open[h[0] & 15] = "";
            out = {0x00};
        } else {
            break;
        }
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            break;
    }
    close(fd);
}

} // namespace

// On TCP the loads of small files go out together; one that turns out not
// to be found or to be larger is loaded again alone, and the rest keep their
// order and their bytes.
TEST(ClientLine, SmallFilesLoadTogetherAndOnesThatDifferAloneAgain)
{
    char tmpl[] = "/tmp/vantor-many-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::string device;
    int l = listenloopback(device);
    ASSERT_GE(l, 0);
    opts.block = 1000;
    std::string asked;
    std::thread server(servemany, l, opts.block, std::ref(asked));
    line_device(device.c_str());
    linedown = false;
    testing::internal::CaptureStderr();
    int r = cmd_get({"*", dir});
    std::string err = testing::internal::GetCapturedStderr();
    line_close();
    server.join();
    close(l);
    opts.block = 0;
    EXPECT_EQ(r, EXIT_FAILED);
    EXPECT_EQ(err, "vantor: get bad: 62, FILE NOT FOUND,000,000,000,000\n");
    // Each file that differs is opened again alone (one that does not open
    // for a load is tried as a relative file too), and those behind it go
    // out again.
    EXPECT_EQ(asked,
              "$ A,PRG BAD,PRG BIG,PRG C,PRG D,PRG BAD,PRG BAD,PRG BIG,PRG C,PRG D,PRG BIG,PRG C,PRG D,PRG ");
    auto content = [](const std::string &path) {
        FILE *f = fopen(path.c_str(), "rb");
        std::string s;
        for (int c; f && (c = fgetc(f)) != EOF;)
            s += static_cast<char>(c);
        if (f)
            fclose(f);
        return s;
    };
    // The client's unshifted letters are the host's lower case.
    EXPECT_EQ(content(dir + "/a"), "abc");
    EXPECT_EQ(content(dir + "/big"), std::string(1000, 'x') + "abc");
    EXPECT_EQ(content(dir + "/c"), "abc");
    EXPECT_EQ(content(dir + "/d"), "abc");
    EXPECT_NE(access((dir + "/bad").c_str(), F_OK), 0);
    for (const char *n : {"a", "big", "c", "d"})
        unlink((dir + "/" + n).c_str());
    rmdir(tmpl);
}
