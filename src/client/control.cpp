// control.cpp: vantor --control: one request to a server's control socket and
// its answer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"

namespace {

// A request waits for the gap between two of the line's requests, which a
// long block on a slow serial line may hold up for seconds.
constexpr int ANSWER_MS = 30000;

int64_t nowms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

bool controlverb(const std::vector<std::string> &words, std::string &why)
{
    const std::string &v = words[0];
    size_t n = words.size() - 1;
    if (v == "status" || v == "unmount") {
        if (n != 0)
            why = "usage: vantor --control SOCKET " + v;
        return n == 0;
    }
    if (v == "mount") {
        if (n != 1 || words[1].empty())
            why = "usage: vantor --control SOCKET mount IMAGE";
        return n == 1 && !words[1].empty();
    }
    if (v == "swap") {
        bool ok = (n == 1 && (words[1] == "next" || words[1] == "prev" || words[1] == "home" || words[1] == "list")) ||
                  (n == 2 && words[1] == "list" && !words[2].empty());
        if (!ok)
            why = "usage: vantor --control SOCKET swap next|prev|home|list [FILE]";
        return ok;
    }
    why = "unknown control request '" + v + "' (status, mount, unmount, swap)";
    return false;
}

int controlrequest(const std::string &path, const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &w : words)
        line += (line.empty() ? "" : " ") + w;
    if (line.find('\n') != std::string::npos) {
        fprintf(stderr, "vantor: a control request is one line\n");
        return EXIT_USAGE;
    }
    line += '\n';
    // Reached from within its directory, so that only its name must fit an
    // address, as the server makes it.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    sockaddr_un a{};
    if (name.empty() || name.size() >= sizeof a.sun_path) {
        fprintf(stderr, "vantor: %s: longer than a socket's name may be\n", path.c_str());
        return EXIT_FAILED;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.c_str(), name.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || chdir(dir.c_str()) != 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "vantor: %s: %s\n", path.c_str(),
                e == ECONNREFUSED ? "no server answers there (its server has ended)"
                : e == ENOENT     ? "no control socket there (is vantord running with --control?)"
                                  : strerror(e));
        return EXIT_FAILED;
    }
    for (size_t off = 0; off < line.size();) {
        ssize_t w = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    std::string got;
    int64_t deadline = nowms() + ANSWER_MS;
    for (;;) {
        int left = static_cast<int>(deadline - nowms());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    // The last line says how it went; the lines before it are the answer.
    if (!got.empty() && got.back() == '\n')
        got.pop_back();
    size_t nl = got.rfind('\n');
    std::string body = nl == std::string::npos ? "" : got.substr(0, nl + 1);
    std::string last = nl == std::string::npos ? got : got.substr(nl + 1);
    fputs(body.c_str(), stdout);
    if (last == "ok")
        return EXIT_OK;
    if (last.rfind("error: ", 0) == 0) {
        fprintf(stderr, "vantor: %s\n", last.c_str() + 7);
        return EXIT_FAILED;
    }
    fprintf(stderr, "vantor: %s: no answer\n", path.c_str());
    return EXIT_FAILED;
}
