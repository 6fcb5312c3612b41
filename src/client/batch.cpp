// batch.cpp: what the arguments of put and get mean (one file, several,
// trees, patterns) and the run through them, with a progress line per file
// and one for the whole.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/client.h"
#include "names/parse.h"

namespace {

// One step of a run: a directory to make, or a file to save or load.
struct job {
    bool makedir = false;
    std::string local;   // the local file or directory
    std::string name;    // put: the name on the server, host characters; get: PETSCII
    std::string what;    // get: the server's name as messages show it
    std::string type;    // get: the server's type as a local extension
    uint64_t size = 0;
};

bool isdir(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

uint64_t localsize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// The entries of a local directory but '.' and '..', sorted, so that a tree
// goes over in the same order on every host.
bool entries(const std::string &dir, std::vector<std::string> &out)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return false;
    while (dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            out.emplace_back(e->d_name);
    std::sort(out.begin(), out.end());
    return true;
}

// Says so when a name is not kept as it was given.
void tellcut(const std::string &local, const std::string &name)
{
    std::string told = savedas(local, name);
    if (!told.empty())
        fprintf(stderr, "vantor: %s\n", told.c_str());
}

// Adds the steps that mirror the local directory dir as the server directory
// whose path is below ("/a/b/" under the current directory, "" for the
// current one itself) and whose name is name. False when a part of it could
// not be read (reported).
bool addtree(const std::string &dir, const std::string &below, const std::string &name, std::vector<job> &jobs)
{
    std::string kept = keptname(name);
    job md;
    md.makedir = true;
    md.local = dir;
    md.name = below.empty() ? name : below + ":" + name;
    jobs.push_back(md);
    // Later paths use the name the server kept, as its listing shows it.
    std::string inside = (below.empty() ? "/" : below) + kept + "/";
    std::vector<std::string> names;
    if (!entries(dir, names)) {
        fprintf(stderr, "vantor: put %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    bool whole = true;
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && isdir(path)) {
            // A link may lead back up the tree; a copy that follows it may never end.
            fprintf(stderr, "vantor: put %s: a link to a directory, not followed\n", path.c_str());
            whole = false;
        } else if (isdir(path)) {
            whole = addtree(path, inside, n, jobs) && whole;
        } else {
            job j;
            j.local = path;
            j.name = inside + ":" + savename(n);
            j.size = localsize(path);
            jobs.push_back(j);
        }
    }
    return whole;
}

// Loads of small files whose requests go out before the replies to the one
// before: enough to keep the line busy while each file is written.
constexpr size_t GETAHEAD = 16;

// The progress line's label of the number-th of files: "[N/FILES] local".
// Built by appending: GCC 12 at -O3 warns of a false overlap in
// "[" + std::string.
std::string labelfor(size_t number, size_t files, const std::string &local)
{
    char head[48];
    snprintf(head, sizeof head, "[%zu/%zu] ", number, files);
    std::string label = head;
    label += local;
    return label;
}

// A save that putmany may take: a new file (not a replace) that one block
// holds, on a pty or TCP, one of several.
bool quickput(const job &j)
{
    return !j.makedir && !opts.replace && line_nowire() && j.size <= blocksize();
}

// Runs the steps; with more than one file each gets a labelled line and the
// whole a line of its own. Goes on past a failing file, stops when the line
// fails.
int runjobs(const std::vector<job> &jobs, bool put, bool failed)
{
    size_t files = 0;
    uint64_t total = 0;
    for (const job &j : jobs)
        if (!j.makedir) {
            files++;
            total += j.size;
        }
    progress all;
    bool several = files > 1;
    if (several)
        progress_start(all, total, "all " + std::to_string(files) + " files");
    size_t n = 0;
    // Loads of small files whose requests are out, from the current job up
    // to sent (their replies come in order).
    size_t sent = 0;
    for (size_t k = 0; k < jobs.size(); k++) {
        const job &j = jobs[k];
        if (linedown)
            break;
        if (j.makedir) {
            std::string status;
            if (!fetchstatus(withpath("MD", madename(j.name)), status)) {
                fprintf(stderr, "vantor: %s\n", lineerror.c_str());
                linedown = true;
                failed = true;
                break;
            }
            // A directory that is there already takes the files, as cp -r
            // copies into one.
            if (statuscode(status) != STATUS_EXISTS && commandexit(status, false) != EXIT_OK) {
                reportstatus("put", j.local, status);
                failed = true;
            } else {
                tellcut(j.local, j.name.substr(j.name.rfind(':') + 1));
            }
            continue;
        }
        n++;
        std::string label = several ? labelfor(n, files, j.local) : "";
        progress *whole = several ? &all : nullptr;
        int r = EXIT_OK;
        if (put && quickput(j)) {
            // The small files from here on go together, up to the first other step.
            std::vector<std::string> locals, names, labels;
            size_t m = k;
            for (; m < jobs.size() && m < k + PUTMANY && quickput(jobs[m]); m++) {
                locals.push_back(jobs[m].local);
                names.push_back(jobs[m].name);
                labels.push_back(several ? labelfor(n + m - k, files, jobs[m].local) : "");
            }
            std::vector<int> results;
            putmany(locals, names, labels, whole, results);
            for (int x : results)
                failed = failed || x != EXIT_OK;
            n += m - k - 1;
            k = m - 1;
            continue;
        } else if (put) {
            r = putfile(j.local, j.name, label, whole);
        } else {
            sent = std::max(sent, k);
            while (sent < jobs.size() && sent < k + GETAHEAD && getinone(jobs[sent].size) && !linedown) {
                if (!getsend(jobs[sent].name)) {
                    fprintf(stderr, "vantor: %s\n", lineerror.c_str());
                    linedown = true;
                }
                sent++;
            }
            r = sent > k && !linedown ? gettake(j.local, j.size, label, whole, true) : GET_AGAIN;
            if (r == GET_AGAIN && sent > k + 1) {
                // The loads sent behind it are taken and dropped, and go out again.
                for (size_t m = k + 1; m < sent && !linedown; m++)
                    gettake(jobs[m].local, jobs[m].size, label, whole, false);
                sent = k + 1;
            }
            if (r == GET_AGAIN && !linedown)
                r = getfile(j.name, j.what, j.local, j.size, label, whole, "", false);
        }
        failed = failed || r != EXIT_OK;
    }
    if (several)
        progress_end(all);
    return failed ? EXIT_FAILED : EXIT_OK;
}

// A name from a listing as a local file name: '/' cannot stand in one.
std::string localname(const remotefile &f)
{
    std::string s = screentext(reinterpret_cast<const uint8_t *>(f.name.data()), f.name.size());
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

// A file that two patterns match is loaded once; names that two files of
// different types share locally ("same,prg", "same,seq") all get their type
// as an extension, so that neither overwrites the other.
void uniquefiles(std::vector<job> &jobs)
{
    std::vector<job> kept;
    for (const job &j : jobs)
        if (std::none_of(kept.begin(), kept.end(), [&](const job &k) { return k.name == j.name; }))
            kept.push_back(j);
    jobs.clear();
    for (const job &j : kept) {
        jobs.push_back(j);
        if (std::count_if(kept.begin(), kept.end(), [&](const job &k) { return k.local == j.local; }) > 1)
            jobs.back().local += "." + j.type;
    }
}

} // namespace

// put FILE NAME when there are exactly two arguments, the first is no
// directory and the second no local file: a save under another name, as it
// always was. Otherwise every argument is a local file, saved under its own
// name, or with -r a directory, mirrored as a tree.
int cmd_put(const std::vector<std::string> &args)
{
    if (opts.rel) {
        if (args.size() > 2 || opts.recursive || isdir(args[0])) {
            fprintf(stderr, "vantor: put --rel takes one FILE and a NAME\nTry 'vantor --help'.\n");
            return EXIT_USAGE;
        }
        return putrecords(args[0], args.size() > 1 ? args[1] : savename(args[0]), opts.rel);
    }
    if (args.size() == 2 && !isdir(args[0]) && !exists(args[1]))
        return putfile(args[0], args[1], "", nullptr);
    std::vector<job> jobs;
    bool failed = false;
    for (const std::string &a : args) {
        if (opts.recursive && isdir(a)) {
            std::string dir = a;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            std::string base = dir.substr(dir.rfind('/') + 1);
            if (base.empty() || base == "." || base == "..") {
                fprintf(stderr, "vantor: put %s: name the directory itself, not '%s'\n", a.c_str(), a.c_str());
                failed = true;
                continue;
            }
            failed = !addtree(dir, "", base, jobs) || failed;
        } else {
            // Files that cannot be read are reported by the save itself.
            job j;
            j.local = a;
            j.name = savename(a);
            j.size = localsize(a);
            jobs.push_back(j);
        }
    }
    return runjobs(jobs, true, failed);
}

namespace {

// The jobs of one pattern of a get into the directory dir: every file of
// the server's listing that matches. False when the listing failed or a file
// found no job.
bool getjobs(const std::string &arg, const std::string &dir, std::vector<job> &jobs)
{
    std::string path, rest;
    splitpath(arg, path, rest);
    bytes raw;
    if (rawlisting("get", arg, dollar(path), raw) != EXIT_OK)
        return false;
    bool ok = true;
    std::vector<remotefile> found;
    for (const std::string &n : lookupnames(rest, ','))
        if (found.empty())
            found = matchfiles(raw, topet(n));
    if (found.empty()) {
        fprintf(stderr, "vantor: get %s: no file matches\n", arg.c_str());
        ok = false;
    }
    for (const remotefile &f : found) {
        std::string local = localname(f);
        if (local.empty() || local == "." || local == "..") {
            fprintf(stderr, "vantor: get %s: no local name for it\n", arg.c_str());
            ok = false;
            continue;
        }
        job j;
        j.local = dir + "/" + local;
        j.name = topet(path) + f.name + (f.type.empty() ? "" : "," + f.type);
        j.what = path + screentext(reinterpret_cast<const uint8_t *>(f.name.data()), f.name.size());
        j.size = f.size;
        j.type = screentext(reinterpret_cast<const uint8_t *>(f.type.data()), f.type.size());
        jobs.push_back(j);
    }
    return ok;
}

} // namespace

// get NAME [FILE] as it always was; with the last of two or more arguments an
// existing local directory, every file of the server's listing that matches
// one of the patterns before it goes into that directory.
int cmd_get(const std::vector<std::string> &args)
{
    if (args.size() >= 2 && isdir(args.back())) {
        std::vector<job> jobs;
        bool failed = false;
        for (size_t i = 0; i + 1 < args.size() && !linedown; i++)
            if (!getjobs(args[i], args.back(), jobs))
                failed = true;
        uniquefiles(jobs);
        return runjobs(jobs, false, failed);
    }
    if (args.size() > 2) {
        fprintf(stderr, "vantor: get: the last of several arguments must be a local directory\n"
                        "Try 'vantor --help'.\n");
        return EXIT_USAGE;
    }
    const std::string &name = args[0];
    std::string file;
    if (args.size() > 1) {
        file = args[1];
    } else {
        std::string path;
        splitpath(name, path, file);
        file = file.substr(0, file.find(','));
        if (file.empty() || file.find_first_of("*?") != std::string::npos) {
            fprintf(stderr, "vantor: get: give a FILE to save %s in\n", name.c_str());
            return EXIT_USAGE;
        }
    }
    std::vector<std::string> names = lookupnames(name, ',');
    uint64_t total = isatty(STDERR_FILENO) ? filesize(names[0]) : 0;
    if (!total && names.size() > 1 && isatty(STDERR_FILENO))
        total = filesize(names[1]);
    return getfile(topet(names[0]), name, file, total, "", nullptr, names.size() > 1 ? topet(names[1]) : "",
                   args.size() > 1);
}
