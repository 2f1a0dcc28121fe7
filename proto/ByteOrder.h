/* SPDX-License-Identifier: Apache-2.0 */
// Little-endian loads and stores and four-character codes: the byte order of
// every format the system owns. Header only, no dependencies; the loads and
// stores work on any alignment and any host byte order.
#ifndef KAVRA_PROTO_BYTEORDER_H
#define KAVRA_PROTO_BYTEORDER_H

#include <stdint.h>

namespace Kavra {
namespace Proto {

inline uint16_t LoadLE16(const void* pvSrc)
{
    const uint8_t* p = static_cast<const uint8_t*>(pvSrc);
    return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}

inline uint32_t LoadLE32(const void* pvSrc)
{
    const uint8_t* p = static_cast<const uint8_t*>(pvSrc);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t LoadLE64(const void* pvSrc)
{
    const uint8_t* p = static_cast<const uint8_t*>(pvSrc);
    return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}

inline void StoreLE16(void* pvDest, uint16_t wValue)
{
    uint8_t* p = static_cast<uint8_t*>(pvDest);
    p[0] = static_cast<uint8_t>(wValue);
    p[1] = static_cast<uint8_t>(wValue >> 8);
}

inline void StoreLE32(void* pvDest, uint32_t uValue)
{
    uint8_t* p = static_cast<uint8_t*>(pvDest);
    p[0] = static_cast<uint8_t>(uValue);
    p[1] = static_cast<uint8_t>(uValue >> 8);
    p[2] = static_cast<uint8_t>(uValue >> 16);
    p[3] = static_cast<uint8_t>(uValue >> 24);
}

inline void StoreLE64(void* pvDest, uint64_t uValue)
{
    uint8_t* p = static_cast<uint8_t*>(pvDest);
    StoreLE32(p, static_cast<uint32_t>(uValue));
    StoreLE32(p + 4, static_cast<uint32_t>(uValue >> 32));
}

// A four-character code as it travels: a 32-bit value whose bytes in memory,
// stored little-endian, are the four characters in order ("DATA" is
// 0x41544144).
constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// The code of the first four characters at sz (which must have four).
constexpr uint32_t FourCC(const char* sz) { return FourCC(sz[0], sz[1], sz[2], sz[3]); }

}  // namespace Proto
}  // namespace Kavra

#endif
