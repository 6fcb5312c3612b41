// cutoff_test.cpp: vantor's saves and loads cut off part-way, by a signal, a
// SIGKILL or a block the server refuses, against the real server: nothing
// may stay under the file's name, a replace keeps the old file, and a load
// leaves no temporary file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client.h"
#include "imagecheck.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

// The bytes a process has read so far (its line's requests, for the server).
long long readbytes(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long n = -1;
    while (io >> key >> n)
        if (key == "rchar:")
            return n;
    return -1;
}

// Waits until what says the transfer is under way.
template <typename F> bool waitfor(F what, int timeout_ms = 10000)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < deadline) {
        if (what())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits for vantor's end: the signal that ended it, 0 when it exited.
int ending(vantorrun &r, std::string &err)
{
    std::string out;
    int sig = -1;
    finishvantor(r, out, err, 20000, &sig);
    return sig;
}

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class Cutoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SIGQUIT would leave a core file among the local files.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        ASSERT_TRUE(startlinked(s, local, device)) << readlog(s);
    }
    void TearDown() override
    {
        kill(s.pid, SIGCONT); // a test that failed with its server stopped
        cleanup(s);
        std::error_code ec;
        fs::remove_all(local, ec);
    }

    // Starts vantor with args and, once the server has read more than
    // atleast bytes of it, sends it sig. The transfers are long enough (small
    // blocks) for the signal to come while they go, on a loaded machine too;
    // the server is not stopped meanwhile, which would cut the request it is
    // taking by its own time-out. The signal that ended vantor, 0 when it
    // exited, and its stderr.
    int cut(const std::vector<std::string> &args, long long atleast, int sig, std::string &err)
    {
        std::vector<std::string> all = {"-d", device};
        all.insert(all.end(), args.begin(), args.end());
        long long start = readbytes(s.pid);
        vantorrun v;
        if (!spawnvantor(v, all, local))
            return -1;
        bool under = waitfor([&] { return readbytes(s.pid) > start + atleast; });
        kill(v.pid, sig);
        int by = ending(v, err);
        EXPECT_TRUE(under) << "the transfer never got under way";
        settle();
        return by;
    }

    // A client that ended in the middle of a request may leave the rest of
    // a reply on its way to whoever opens the line next: the next client is
    // served once a status request of its own goes through.
    void settle()
    {
        for (int i = 0; i < 5; i++) {
            vantorrun v;
            std::string out, err;
            if (spawnvantor(v, {"-d", device, "status"}, local) && finishvantor(v, out, err) == 0)
                return;
        }
        ADD_FAILURE() << "the line never came back in step";
    }

    server s;
    std::string device;
    std::string local;
};

} // namespace

TEST_F(Cutoff, SignalledPutLeavesNothingUnderTheName)
{
    const std::string data = noisetext(8 << 20, 5), old = "the old file";
    spit(local + "/big.bin", data);
    struct step {
        int sig;
        bool replace;
    };
    for (step c : {step{SIGINT, false}, step{SIGTERM, false}, step{SIGHUP, false}, step{SIGINT, true},
                   step{SIGTERM, true}, step{SIGHUP, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.replace ? ", put -f" : ", put"));
        spit(s.dir + "/big,prg", old);
        if (!c.replace)
            fs::remove(s.dir + "/big,prg");
        // Small blocks make the save last long enough to be cut.
        std::vector<std::string> args = {"--block", "1024", "put"};
        if (c.replace)
            args.push_back("-f");
        args.insert(args.end(), {"big.bin", "big"});
        std::string err;
        EXPECT_EQ(cut(args, 256 << 10, c.sig, err), c.sig) << "the signal ends vantor once it has tidied up";
        EXPECT_EQ(err, std::string("vantor: put big.bin as big: interrupted; ") +
                           (c.replace ? "the old file is as it was\n" : "nothing was saved\n"));
        if (c.replace)
            EXPECT_TRUE(filetext(s.dir + "/big,prg") == old) << "a replace cut off keeps the old file";
        else
            EXPECT_FALSE(fs::exists(s.dir + "/big,prg"));
        EXPECT_FALSE(fs::exists(s.dir + "/big.part,prg")) << "the partial file is scratched";
    }
    // The line is in step afterwards: the next save goes through whole.
    spit(local + "/small", "small");
    std::vector<std::string> args = {"-d", device, "put", "small"};
    vantorrun v;
    ASSERT_TRUE(spawnvantor(v, args, local));
    std::string out, err;
    EXPECT_EQ(finishvantor(v, out, err), 0) << err;
    EXPECT_EQ(filetext(s.dir + "/small,prg"), "small");
}

TEST_F(Cutoff, KilledPutLeavesOnlyAPartialName)
{
    const std::string data = noisetext(8 << 20, 6), old = "the old file";
    spit(local + "/big.bin", data);
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "put -f" : "put");
        if (replace)
            spit(s.dir + "/big,prg", old);
        std::vector<std::string> args = {"--block", "1024", "put"};
        if (replace)
            args.push_back("-f");
        args.insert(args.end(), {"big.bin", "big"});
        std::string err;
        EXPECT_EQ(cut(args, 256 << 10, SIGKILL, err), SIGKILL);
        if (replace) {
            EXPECT_TRUE(filetext(s.dir + "/big,prg") == old) << "a replace cut off keeps the old file";
        } else {
            EXPECT_FALSE(fs::exists(s.dir + "/big,prg")) << "nothing looks whole under the name";
            EXPECT_TRUE(fs::exists(s.dir + "/big.part,prg")) << "the partial file says what it is";
        }
    }
    // An earlier put cut off so is named when the same put runs again.
    std::vector<std::string> args = {"-d", device, "put", "big.bin", "big"};
    vantorrun v;
    ASSERT_TRUE(spawnvantor(v, {"-d", device, "rm", "big"}, local));
    std::string out, err;
    ASSERT_EQ(finishvantor(v, out, err), 0) << err;
    ASSERT_TRUE(spawnvantor(v, args, local));
    EXPECT_EQ(finishvantor(v, out, err), 1);
    EXPECT_EQ(err, "vantor: put big.bin as big: 63, FILE EXISTS,000,000,000,000\n"
                   "vantor: big.part is left from a put that was cut off; vantor rm removes it\n");
}

TEST_F(Cutoff, SignalledGetLeavesNoTemporaryFile)
{
    spit(s.dir + "/whole,prg", noisetext(8 << 20, 7));
    spit(local + "/w.bin", "mine");
    // A load is under way once its temporary file holds something.
    auto loading = [&] {
        for (const auto &e : fs::directory_iterator(local))
            if (e.path().filename().string().rfind("w.bin.vantor-", 0) == 0 && fs::file_size(e.path()) > 0)
                return true;
        return false;
    };
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                    SIGVTALRM, SIGPROF}) {
        SCOPED_TRACE(strsignal(sig));
        const std::vector<std::string> before = names(local);
        std::vector<std::string> all = {"-d", device, "--block", "1024", "get", "whole", "w.bin"};
        vantorrun v;
        ASSERT_TRUE(spawnvantor(v, all, local));
        bool under = waitfor(loading);
        EXPECT_TRUE(under);
        kill(v.pid, sig);
        std::string err;
        EXPECT_EQ(ending(v, err), sig);
        EXPECT_EQ(err, "vantor: get whole: interrupted\n");
        // The load stopped between two blocks: the next client is served at once.
        vantorrun next;
        std::string out;
        ASSERT_TRUE(spawnvantor(next, {"-d", device, "status"}, local));
        EXPECT_EQ(finishvantor(next, out, err), 0) << err;
        EXPECT_EQ(names(local), before) << "no temporary file stays";
        EXPECT_EQ(filetext(local + "/w.bin"), "mine") << "the old file is untouched";
    }
    // With the server stopped the load cannot get to the end of its block: a
    // second signal ends vantor at once, and still removes the file.
    const std::vector<std::string> before = names(local);
    vantorrun v;
    ASSERT_TRUE(spawnvantor(v, {"-d", device, "--block", "1024", "get", "whole", "w.bin"}, local));
    EXPECT_TRUE(waitfor(loading));
    kill(s.pid, SIGSTOP);
    kill(v.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waitpid(v.pid, nullptr, WNOHANG), 0) << "the first signal waits for the block";
    kill(v.pid, SIGINT);
    std::string err;
    EXPECT_EQ(ending(v, err), SIGINT);
    kill(s.pid, SIGCONT);
    EXPECT_EQ(names(local), before) << "no temporary file stays";
}

TEST_F(Cutoff, RefusedOrSignalledPutInAnImage)
{
    // A D81 holds 3,160 blocks of 254 bytes; 900,000 bytes do not fit.
    putsources(s.dir);
    ASSERT_TRUE(buildimage(s.dir, "t.d81", 81, {"hello.prg"}));
    auto vantor = [&](const std::vector<std::string> &args, std::string &out, std::string &err) {
        std::vector<std::string> all = {"-d", device};
        all.insert(all.end(), args.begin(), args.end());
        vantorrun v;
        if (!spawnvantor(v, all, local))
            return -1;
        return finishvantor(v, out, err);
    };
    std::string out, err;
    ASSERT_EQ(vantor({"cd", "t.d81"}, out, err), 0) << err;
    spit(local + "/big.bin", noisetext(900000, 8));
    EXPECT_EQ(vantor({"--block", "4096", "put", "big.bin", "big"}, out, err), 1);
    EXPECT_EQ(err, "vantor: put big.bin as big: 72, PARTITION FULL,000,000,000,000\n");
    ASSERT_EQ(vantor({"ls"}, out, err), 0) << err;
    EXPECT_EQ(out.find("big"), std::string::npos) << out;

    spit(local + "/mid.bin", noisetext(400000, 9));
    err.clear();
    EXPECT_EQ(cut({"--block", "254", "put", "mid.bin", "mid"}, 60000, SIGTERM, err), SIGTERM);
    EXPECT_EQ(err, "vantor: put mid.bin as mid: interrupted; nothing was saved\n");
    ASSERT_EQ(vantor({"ls"}, out, err), 0) << err;
    EXPECT_EQ(out.find("mid"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
}
