// link_test.cpp: CRC-8 and the command loop against the fake port.
#include <gtest/gtest.h>

#include "fakeport.h"
#include "fixture.h"
#include "link/link.h"

TEST(Crc8, PublishedCheckValueAndTableStart)
{
    EXPECT_EQ(crcof({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xA1);
    EXPECT_EQ(crc8[0], 0x00);
    EXPECT_EQ(crc8[1], 0x5E);
    EXPECT_EQ(crc8[2], 0xBC);
    EXPECT_EQ(crc8[3], 0xE2);
}
