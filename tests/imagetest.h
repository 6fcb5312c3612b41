// imagetest.h: the unit-test fixture for images: sources in the temporary
// directory, disk commands, loads and saves through the request handlers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "disk/interp.h"
#include "fakeport.h"
#include "fixture.h"
#include "image/image.h"
#include "imagecheck.h"

// The fixture files every image test may build its images of.
inline const std::vector<std::string> ALL = {"hello.prg", "b254.prg", "b255.prg", "big.prg", "notes.seq"};

// n bytes of the same noise for the same seed.
inline std::string noise(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 69069u + 1u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Every write and barrier an image change makes through the seam, in order,
// with the number of the client request it belongs to (journalrequest, which
// a test counts up), to be replayed as a power cut would leave them.
struct journalentry {
    bool barrier;
    size_t at;
    std::vector<uint8_t> bytes;
    int request;
};
inline std::vector<journalentry> journal;
inline int journalrequest = 0;

inline ssize_t journalwrite(int fd, const void *p, size_t n, off_t off)
{
    const auto *b = static_cast<const uint8_t *>(p);
    journal.push_back({false, static_cast<size_t>(off), std::vector<uint8_t>(b, b + n), journalrequest});
    return pwrite(fd, p, n, off);
}

inline int journalsync(int fd)
{
    journal.push_back({true, 0, {}, journalrequest});
    return fdatasync(fd);
}

inline void replay(std::vector<uint8_t> &img, const journalentry &w)
{
    std::copy(w.bytes.begin(), w.bytes.end(), img.begin() + static_cast<long>(w.at));
}

// The crash states a power-cut test checks, as given; in the sanitizer builds,
// where each state costs some forty times as much, every 32nd of them and the
// last (the whole selection runs in every other build).
inline std::vector<std::vector<bool>> sampled(std::vector<std::vector<bool>> all)
{
#ifdef VANTORD_SANITIZED
    std::vector<std::vector<bool>> some;
    for (size_t i = 0; i < all.size(); i++)
        if (i % 32 == 0 || i + 1 == all.size())
            some.push_back(std::move(all[i]));
    return some;
#else
    return all;
#endif
}

// Sectors of track t, and the byte offset of t/s, in a 35-track D64.
inline int d64spt(int t) { return t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17; }
inline size_t d64at(int t, int s)
{
    size_t n = 0;
    for (int k = 1; k < t; k++)
        n += static_cast<size_t>(d64spt(k));
    return (n + static_cast<size_t>(s)) * 256;
}

// Marks t/s used (or free) in the BAM of a D64 held in memory, its count in step.
inline void allocate(std::vector<uint8_t> &img, int t, int s, bool used)
{
    constexpr size_t bam = 0x16500; // 18/0
    uint8_t &bits = img[bam + 4 * t + 1 + s / 8];
    uint8_t bit = static_cast<uint8_t>(1 << (s % 8));
    if (used == !(bits & bit))
        return;
    bits = static_cast<uint8_t>(used ? bits & ~bit : bits | bit);
    img[bam + 4 * t] = static_cast<uint8_t>(img[bam + 4 * t] + (used ? -1 : 1));
}

// The selections of n pending writes a test tries: all of them for a few
// writes; for more, every prefix, each one alone and each one left out, and
// random ones.
inline std::vector<std::vector<bool>> selections(size_t n, std::mt19937 &rng)
{
    std::vector<std::vector<bool>> out;
    if (n <= 10) {
        for (unsigned mask = 0; mask < (1u << n); mask++) {
            out.emplace_back(n);
            for (size_t k = 0; k < n; k++)
                out.back()[k] = mask & (1u << k);
        }
        return sampled(std::move(out));
    }
    for (size_t j = 0; j <= n; j++) {
        out.emplace_back(n);
        for (size_t k = 0; k < j; k++)
            out.back()[k] = true;
    }
    for (size_t j = 0; j < n; j++) {
        out.emplace_back(n, false);
        out.back()[j] = true;
        out.emplace_back(n, true);
        out.back()[j] = false;
    }
    for (int r = 0; r < 512; r++) {
        out.emplace_back(n);
        for (size_t k = 0; k < n; k++)
            out.back()[k] = rng() & 1;
    }
    return sampled(std::move(out));
}

// Walks every image a power cut may leave of before and the journal's writes:
// what comes before a barrier is on the disk once the barrier has passed,
// and of the writes since the last barrier any selection may be. Calls
// check(img, i, n) for each (img its own to change), i the entry the cut falls before and n the
// selection's number; stops at a fatal failure. The number of states walked.
template <class Check>
int eachcrashstate(const std::vector<uint8_t> &before, std::mt19937 &rng, Check check)
{
    std::vector<uint8_t> durable = before;
    size_t since = 0; // first entry after the last barrier
    int states = 0;
    for (size_t i = 0; i <= journal.size(); i++) {
        if (i > 0 && journal[i - 1].barrier) {
            for (size_t k = since; k < i - 1; k++)
                replay(durable, journal[k]);
            since = i;
        }
        // Every selection of a window's writes is one of those of its last
        // prefix, the one before its barrier (or the end).
        if (i < journal.size() && !journal[i].barrier)
            continue;
        std::vector<size_t> pending;
        for (size_t k = since; k < i; k++)
            if (!journal[k].barrier)
                pending.push_back(k);
        const std::vector<std::vector<bool>> chosen = selections(pending.size(), rng);
        for (size_t n = 0; n < chosen.size(); n++) {
            std::vector<uint8_t> img = durable;
            for (size_t k = 0; k < pending.size(); k++)
                if (chosen[n][k])
                    replay(img, journal[pending[k]]);
            states++;
            check(img, i, n);
            if (::testing::Test::HasFatalFailure())
                return states;
        }
    }
    return states;
}

// A host name as the client types it.
inline std::string client(const std::string &host)
{
    std::string s;
    for (unsigned char c : host)
        s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c >= 'A' && c <= 'Z' ? c | 0x80 : c);
    return s;
}

class ImageTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        putsources(tmpdir);
    }

    // Runs a disk command as channel 15 would; gives back the status line.
    std::string command(const std::string &text)
    {
        char buf[256] = {};
        memcpy(buf, text.data(), text.size());
        clearlog();
        commandchannel(buf);
        return status();
    }

    // Opens name on ch and gives back everything the channel's stream or slot holds.
    std::string load(int ch, const std::string &name, int &reply)
    {
        reply = openplain(ch, name);
        std::string out;
        if (channelmode[ch] == MODE_FILE) {
            char b[4096];
            size_t n;
            while ((n = fread(b, 1, sizeof b, files[ch])) > 0)
                out.append(b, n);
            fclose(files[ch]);
        } else if (channelmode[ch] == MODE_BUFFER) {
            out.assign(reinterpret_cast<const char *>(buffer[ch]), buffbytes[ch]);
        }
        channelmode[ch] = MODE_CLOSED;
        return out;
    }
    std::string load(const std::string &name)
    {
        int reply;
        return load(0, name, reply);
    }

    // Sends data in write requests of at most chunk bytes on a channel already open.
    std::vector<uint8_t> send(int ch, const std::string &data, size_t chunk)
    {
        fake::reset();
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            fake::feed({0x57, ch, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), 0x00});
            fake::feedtext(data.substr(at, n));
            fake::feed({0x00});
        }
        runloop();
        return fake::sent();
    }
    void closech(int ch)
    {
        fake::reset();
        fake::feed({0x43, ch, 0x00});
        runloop();
    }
    // Opens, writes and closes; the open's reply, or -1 when a write failed.
    int save(int ch, const std::string &name, const std::string &data, size_t chunk = 254)
    {
        int reply = openplain(ch, name);
        if (reply != 0x04)
            return reply;
        std::vector<uint8_t> sent = send(ch, data, chunk);
        closech(ch);
        for (size_t i = 1; i < sent.size(); i += 2)
            if (sent[i] != 0x00)
                return -1;
        return reply;
    }

    std::string cwd()
    {
        char b[4096];
        return getcwd(b, sizeof b) ? std::filesystem::path(b).lexically_relative(tmpdir).string() : "";
    }

    // Every oracle agrees the image is sound and holds exactly these files.
    void sound(const std::string &image, int kind, const std::map<std::string, std::string> &want,
               int leaks = 0)
    {
        std::string path = tmpdir + "/" + image;
        imagereport r = checkimage(slurp(path), kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.lagging, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, leaks);
        if (kind == 64) {
            EXPECT_EQ(validate(path), "");
        }
        auto got = extract(path);
        EXPECT_EQ(got.size(), want.size());
        for (const auto &[name, bytes] : want) {
            auto it = got.find(name);
            EXPECT_TRUE(it != got.end() && it->second == bytes) << name;
        }
    }
};
