// config.cpp: the line vantor uses when -d names none: VANTOR_DEVICE, else
// the device setting of the user's configuration file, else COM1.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "client/client.h"

namespace {

std::string trimmed(const std::string &s)
{
    size_t from = s.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    size_t to = s.find_last_not_of(" \t\r");
    return s.substr(from, to - from + 1);
}

// The value as written, without the double quotes around it, and with a
// leading ~/ for the home directory.
std::string valueof(const std::string &raw)
{
    std::string v = raw;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    const char *home = getenv("HOME");
    if (v.compare(0, 2, "~/") == 0 && home && *home)
        v = home + v.substr(1);
    return v;
}

} // namespace

std::string configpath()
{
    // As the XDG base directories lay down: a relative XDG_CONFIG_HOME counts
    // as not set.
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/vantor/config";
    const char *home = getenv("HOME");
    return std::string(home && *home ? home : "") + "/.config/vantor/config";
}

bool defaultdevice(std::string &device, std::string &origin, std::string &error)
{
    const char *env = getenv("VANTOR_DEVICE");
    if (env && *env) {
        device = env;
        origin = "named by VANTOR_DEVICE";
        return true;
    }
    const std::string path = configpath();
    device = "COM1";
    origin = "the default; -d, VANTOR_DEVICE or device = ... in " + path + " name another";
    std::ifstream f(path);
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        error = path + ": " + strerror(errno);
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(f, line);) {
        number++;
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        std::string key = trimmed(line.substr(0, eq));
        std::string where = path + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos || key.empty()) {
            error = where + "not a setting (name = value)";
            return false;
        }
        if (key != "device") {
            error = where + "unknown setting '" + key + "' (vantor knows device)";
            return false;
        }
        std::string value = valueof(trimmed(line.substr(eq + 1)));
        if (value.empty()) {
            error = where + "device = names no line";
            return false;
        }
        device = value;
        origin = "named in " + path;
    }
    if (f.bad()) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}
