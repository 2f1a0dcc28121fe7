// SPDX-License-Identifier: Apache-2.0
// Little-endian loads and stores on unaligned bytes, and four-character codes.
#include <string.h>

#include <gtest/gtest.h>

#include "proto/ByteOrder.h"

using namespace Kavra::Proto;

TEST(ByteOrder, LoadsAndStoresAreLittleEndianAtAnyAlignment)
{
    const uint8_t abyPattern[9] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    // From offset 1, so that no access is aligned.
    EXPECT_EQ(0x0201u, LoadLE16(abyPattern + 1));
    EXPECT_EQ(0x04030201u, LoadLE32(abyPattern + 1));
    EXPECT_EQ(0x8807060504030201ull, LoadLE64(abyPattern + 1));

    uint8_t aby[9] = {};
    StoreLE64(aby + 1, 0x8807060504030201ull);
    EXPECT_EQ(0, memcmp(aby + 1, abyPattern + 1, 8));
    memset(aby, 0, sizeof(aby));
    StoreLE32(aby + 1, 0x04030201u);
    StoreLE16(aby + 5, 0x0605);
    EXPECT_EQ(0, memcmp(aby + 1, abyPattern + 1, 6));
    EXPECT_EQ(0, aby[0]);
    EXPECT_EQ(0, aby[7]);
}

TEST(ByteOrder, FourCharacterCodesAreTheCharactersInMemoryOrder)
{
    static_assert(FourCC('D', 'A', 'T', 'A') == 0x41544144u, "\"DATA\" as documented");
    static_assert(FourCC("MSG_") == 0x5F47534Du, "\"MSG_\" as documented");
    uint8_t aby[4];
    StoreLE32(aby, FourCC('\xF3', 'a', '\0', 'Z'));  // bytes above 0x7F keep their value
    EXPECT_EQ(0, memcmp(aby, "\xF3" "a\0Z", 4));
    EXPECT_EQ(FourCC('F', 'R', '_', 'I'), LoadLE32("FR_I"));
}
