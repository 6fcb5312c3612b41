// fixture.h: the common unit-test fixture: fresh channels, a captured log, the
// fake port and a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Everything logged since SetUp (or the last clearlog).
    std::string log();
    void clearlog();
    // The status line as it stands in channel 15's slot.
    static std::string status();
    // Runs the command loop over what has been fed until the script runs dry.
    static void runloop();
    // Runs one plain open request on a fresh port and log; gives back the
    // reply byte, or -1 when the server sent none or more than one byte.
    int openplain(int ch, const std::string &name);
    // Creates a file with the given contents under the temporary directory.
    void puthost(const std::string &rel, const std::string &contents);
    std::string gethost(const std::string &rel);

    std::string tmpdir; // the working directory during the test
    std::string olddir;
};
