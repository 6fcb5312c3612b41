// serial_test.cpp: what a pseudo-terminal cannot show: the line settings asked
// for, and the mapping of device names.
#include <gtest/gtest.h>

#include <termios.h>

#include <cstring>

#include "link/serial.h"

TEST(Serial, LineSettings)
{
    termios t;
    memset(&t, 0xFF, sizeof t); // whatever the port reported
    linesettings(t);
    readtimeouts(t);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB) << "no parity";
    EXPECT_FALSE(t.c_cflag & CSTOPB) << "one stop bit";
    EXPECT_TRUE(t.c_cflag & CRTSCTS) << "RTS/CTS in both directions";
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_cflag & HUPCL) << "DTR stays on until the port is closed";
    // Every byte value passes unchanged: no XON/XOFF, no CR/NL mapping, no
    // stripping, no break or parity marking, no output processing, no echo.
    for (tcflag_t bit : {IXON, IXOFF, IXANY, ISTRIP, ICRNL, INLCR, IGNCR, PARMRK, BRKINT, INPCK})
        EXPECT_FALSE(t.c_iflag & bit) << bit;
    EXPECT_FALSE(t.c_oflag & OPOST);
    for (tcflag_t bit : {ICANON, ECHO, ISIG, IEXTEN})
        EXPECT_FALSE(t.c_lflag & bit) << bit;
    EXPECT_EQ(t.c_cc[VMIN], 1) << "an empty line gives EAGAIN, a hung-up one 0 bytes";
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(Serial, DeviceNames)
{
    struct {
        const char *given, *path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},       {"COM2", "/dev/ttyS1"},       {"COM256", "/dev/ttyS255"},
        {"COM257", "COM257"},         {"COM0", "COM0"},             {"COM01", "COM01"},
        {"COM1x", "COM1x"},           {"com1", "com1"},             {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/3", "/dev/pts/3"},
    };
    for (const auto &c : cases) {
        char out[64];
        devicepath(c.given, out, sizeof out);
        EXPECT_STREQ(out, c.path) << c.given;
    }
}
