// docs_test.cpp: every `vantor ... cmd ...` example in README.md and docs/*.md,
// run against a real server as a reader would type it.
//
// An example is found in an inline code span or on a line of a fenced code
// block (after an optional "$ " prompt) that begins with the word vantor and
// whose first word after the options is cmd. The answer the text states:
//   - inline: the next code span, when only "prints", "answers" or "gives"
//     stands between the two: `vantor cmd UI` answers `73, VANTOR 0.20 TAVREL`;
//   - in a code block: a comment on the example's line that begins as a
//     status line does (`# 00, OK`), or, after a "$ " prompt, the lines that
//     follow up to the next prompt or blank line.
// A stated answer must begin what vantor printed (stdout, or the status line
// of its failure report). An example whose answer is not stated is run all
// the same and must not answer a syntax error or an unknown command (30-39):
// so a command that the server does not take as written cannot stand in the
// text. Each example runs against a server of its own in a fresh directory
// holding the files the examples name: old, one, two and hello (PRG), the
// directory games with game (PRG) in it, and the D64 image disk.d64 with
// hello on it. -d and its value are the test's own; `vantor cmd TEXT`, the
// synopsis, is no example.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "client.h"
#include "imagecheck.h"

namespace fs = std::filesystem;

namespace {

struct example {
    std::string where;    // file:line
    std::string text;     // as written
    std::vector<std::string> args; // the words after "vantor", -d and its value left out
    bool stated = false;
    std::string answer;   // what the text says it prints, when stated
};

// Splits a line as the shell would into words, up to a comment or the end of
// a simple command (; & | and a closing parenthesis); rest gets what follows.
// False when a quote is left open.
bool shellwords(const std::string &line, std::vector<std::string> &words, std::string &rest)
{
    words.clear();
    rest.clear();
    std::string w;
    bool inword = false;
    size_t i = 0;
    for (; i < line.size(); i++) {
        char c = line[i];
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            w += line.substr(i + 1, end - i - 1);
            inword = true;
            i = end;
        } else if (c == '"') {
            inword = true;
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] == '\\' && i + 1 < line.size() && strchr("\"\\$`", line[i + 1]))
                    i++;
                w += line[i];
            }
            if (i >= line.size())
                return false;
        } else if (c == '\\' && i + 1 < line.size()) {
            w += line[++i];
            inword = true;
        } else if (c == ' ' || c == '\t') {
            if (inword)
                words.push_back(w);
            w.clear();
            inword = false;
        } else if (c == '#' && !inword) {
            break;
        } else if (strchr(";&|)", c)) {
            break;
        } else {
            w += c;
            inword = true;
        }
    }
    if (inword)
        words.push_back(w);
    rest = line.substr(i);
    return true;
}

// The words after "vantor" when words are a cmd example, with -d and its value
// left out; empty when they are not one.
std::vector<std::string> cmdexample(const std::vector<std::string> &words)
{
    if (words.empty() || (words[0] != "vantor" && fs::path(words[0]).filename() != "vantor"))
        return {};
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w == "-d" || w == "--block" || w == "--wait") {
            if (++i < words.size() && w != "-d")
                args.insert(args.end(), {w, words[i]});
        } else if (w[0] == '-') {
            args.push_back(w);
        } else if (w == "cmd" && i + 1 < words.size() && words[i + 1] != "TEXT") {
            args.insert(args.end(), words.begin() + static_cast<long>(i), words.end());
            return args;
        } else {
            return {};
        }
    }
    return {};
}

// Whether text (a code span, or a code block's line without its prompt) is
// a cmd example; e gets its words, and rest what follows the command.
bool asexample(const std::string &text, const std::string &where, example &e, std::string &rest)
{
    std::vector<std::string> words;
    if (!shellwords(text, words, rest))
        return false;
    e.args = cmdexample(words);
    e.where = where;
    e.text = text;
    return !e.args.empty();
}

const std::regex STATUSSHAPE("^\\s*(\\d\\d, .*?)\\s*$");
const std::regex STATEDAFTER("^\\s*(?:prints|answers|gives)\\s+`([^`]+)`");

// The examples of one Markdown file.
void examplesof(const fs::path &file, std::vector<example> &out)
{
    std::ifstream f(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    const std::string name = file.filename().string();
    bool fenced = false;
    // Outside code blocks a paragraph is looked at whole, so that a span and
    // the answer after it may stand on different lines.
    std::string para;
    size_t parafrom = 0;
    auto endpara = [&]() {
        static const std::regex span("`([^`]+)`");
        for (auto m = std::sregex_iterator(para.begin(), para.end(), span); m != std::sregex_iterator(); ++m) {
            example e;
            std::string rest;
            if (!asexample((*m)[1], name + ":" + std::to_string(parafrom + 1), e, rest))
                continue;
            std::smatch a;
            std::string after = m->suffix();
            if (std::regex_search(after, a, STATEDAFTER)) {
                e.stated = true;
                e.answer = a[1];
            }
            out.push_back(e);
        }
        para.clear();
    };
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.compare(0, 3, "```") == 0) {
            endpara();
            fenced = !fenced;
            continue;
        }
        if (!fenced) {
            if (l.find_first_not_of(" \t") == std::string::npos) {
                endpara();
            } else {
                if (para.empty())
                    parafrom = i;
                para += l + "\n";
            }
            continue;
        }
        bool prompt = l.compare(0, 2, "$ ") == 0;
        example e;
        std::string rest;
        if (!asexample(prompt ? l.substr(2) : l, name + ":" + std::to_string(i + 1), e, rest))
            continue;
        std::smatch a;
        if (!rest.empty() && rest[0] == '#' && std::regex_match(rest.cbegin() + 1, rest.cend(), a, STATUSSHAPE)) {
            e.stated = true;
            e.answer = a[1];
        } else if (prompt) {
            for (size_t j = i + 1; j < lines.size() && !lines[j].empty() && lines[j].compare(0, 2, "$ ") != 0 &&
                                   lines[j].compare(0, 3, "```") != 0;
                 j++) {
                e.answer += (e.stated ? "\n" : "") + lines[j];
                e.stated = true;
            }
        }
        out.push_back(e);
    }
    endpara();
}

std::vector<example> allexamples()
{
    std::vector<example> out;
    const fs::path top = VANTORD_SOURCE_DIR;
    examplesof(top / "README.md", out);
    std::vector<fs::path> docs;
    std::error_code ec;
    for (auto &d : fs::directory_iterator(top / "docs", ec))
        if (d.path().extension() == ".md")
            docs.push_back(d.path());
    std::sort(docs.begin(), docs.end());
    for (auto &d : docs)
        examplesof(d, out);
    return out;
}

// The files every example finds, made once into dir; false when the image
// cannot be built.
bool makefixture(const std::string &dir)
{
    for (const char *f : {"old,prg", "one,prg", "two,prg", "hello,prg"})
        spit(dir + "/" + f, f);
    fs::create_directory(dir + "/games");
    spit(dir + "/games/game,prg", "game");
    std::string scratch = dir + ".image";
    fs::create_directory(scratch);
    putsources(scratch);
    bool built = buildimage(scratch, "disk.d64", 64, {"hello.prg"});
    std::error_code ec;
    fs::rename(scratch + "/disk.d64", dir + "/disk.d64", ec);
    fs::remove_all(scratch);
    return built && !ec;
}

// What vantor answered: stdout, or the status line its failure names.
std::string answerof(const example &e, int status, const std::string &out, const std::string &err)
{
    if (status == 0)
        return out.substr(0, out.size() - (!out.empty() && out.back() == '\n'));
    const std::string head = "vantor: cmd " + e.args.back() + ": ";
    if (err.compare(0, head.size(), head) != 0)
        return "";
    std::string line = err.substr(head.size());
    return line.substr(0, line.find('\n'));
}

} // namespace

TEST(DocExamples, EveryCmdAnswersAsTheTextSays)
{
    std::vector<example> all = allexamples();
    // The check is worth something only while it finds the examples: the
    // guide holds several, some with their answers.
    ASSERT_GE(all.size(), 5u);
    EXPECT_GE(std::count_if(all.begin(), all.end(), [](const example &e) { return e.stated; }), 3);
    char tmpl[] = "/tmp/vantor-docs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string files = tmpl;
    // Gone however the test ends.
    struct removed {
        std::string dir;
        ~removed()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
            fs::remove_all(dir + ".image", ec);
        }
    } gone{files};
    ASSERT_TRUE(makefixture(files));
    for (const example &e : all) {
        SCOPED_TRACE(e.where + ": " + e.text);
        server s;
        std::string where;
        ASSERT_TRUE(startowned(s, "pty:line", where)) << readlog(s);
        fs::copy(files, s.dir, fs::copy_options::recursive);
        std::vector<std::string> args = {"-d", s.dir + "/line"};
        args.insert(args.end(), e.args.begin(), e.args.end());
        vantorrun r;
        ASSERT_TRUE(spawnvantor(r, args, s.dir));
        std::string out, err;
        int status = finishvantor(r, out, err);
        ASSERT_TRUE(status == 0 || status == 1) << "status " << status << ": " << err;
        std::string answer = answerof(e, status, out, err);
        ASSERT_NE(answer, "") << "no answer of the server: " << err;
        if (e.stated) {
            EXPECT_EQ(answer.substr(0, e.answer.size()), e.answer) << err;
        } else {
            int code = answer.size() > 2 && answer[2] == ',' ? std::stoi(answer.substr(0, 2)) : -1;
            EXPECT_FALSE(code >= 30 && code <= 39) << answer;
        }
        cleanup(s);
    }
}
