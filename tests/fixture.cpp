// fixture.cpp: set-up and tear-down shared by every unit test.
#include "fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "channels/channels.h"
#include "commands/commands.h"
#include "image/image.h"
#include "fakeport.h"
#include "link/link.h"
#include "link/log.h"

void ServerTest::SetUp()
{
    fake::reset();
    port = &fake::ops;
    linkstop = false;
    tout = TOUT_IDLE;
    commandtable = handlers{::openfile, ::readfile, ::writefile, ::closefile};
    channels_reset();
    image_reset();
    seterror(ST_IDENTIFY, 0);
    lf = tmpfile();
    char cwd[4096];
    olddir = getcwd(cwd, sizeof cwd) ? cwd : "/";
    char tmpl[] = "/tmp/vantord-test-XXXXXX";
    tmpdir = mkdtemp(tmpl);
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
}

void ServerTest::TearDown()
{
    channels_closeall();
    if (lf)
        fclose(lf);
    lf = nullptr;
    if (chdir(olddir.c_str()) != 0) {
    }
    std::error_code ec;
    // Tests may leave directories without write permission behind.
    for (auto &e : std::filesystem::recursive_directory_iterator(tmpdir, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(tmpdir, ec);
}

std::string ServerTest::log()
{
    fflush(lf);
    long end = ftell(lf);
    std::string s(static_cast<size_t>(end), '\0');
    rewind(lf);
    size_t n = fread(s.data(), 1, s.size(), lf);
    s.resize(n);
    fseek(lf, 0, SEEK_END);
    return s;
}

void ServerTest::clearlog()
{
    fclose(lf);
    lf = tmpfile();
}

std::string ServerTest::status()
{
    return std::string(reinterpret_cast<const char *>(buffer[CMDCHANNEL]) + buffp[CMDCHANNEL],
                       buffbytes[CMDCHANNEL] - buffp[CMDCHANNEL]);
}

void ServerTest::runloop()
{
    linkstop = false;
    TavrelLoop(nullptr);
    linkstop = false;
}

int ServerTest::openplain(int ch, const std::string &name)
{
    fake::reset();
    clearlog();
    fake::feed({0x4F, ch});
    fake::feedtext(name);
    fake::feed({0x00});
    runloop();
    return fake::sent().size() == 1 ? fake::sent()[0] : -1;
}

void ServerTest::puthost(const std::string &rel, const std::string &contents)
{
    std::ofstream f(tmpdir + "/" + rel, std::ios::binary);
    f << contents;
}

std::string ServerTest::gethost(const std::string &rel)
{
    std::ifstream f(tmpdir + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
