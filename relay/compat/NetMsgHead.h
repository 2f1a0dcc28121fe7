// Stand-in for the command head library until it lands on this branch: the
// subset of its interface that the relay uses, with the same names. Removed
// when the relay links kavra_command.
#ifndef KAVRA_RELAY_COMPAT_NETMSGHEAD_H
#define KAVRA_RELAY_COMPAT_NETMSGHEAD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace Kavra {
namespace Proto {

// Builds and reads messages that start with a fixed 208-byte head, its integers little-endian,
// with an optional body right behind it. To send, a caller clears a head, fills its numbers and
// text fields, and has it encoded in front of the body. To receive, the head is decoded from the
// raw bytes first, and its text fields are then read out as strings. The functions share no state;
// the struct and the byte buffers belong to the caller.
constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// The first character lands in the lowest byte: this is 0x5F47534D, which PutLE32 writes as the
// bytes M, S, G, _ in reading order.
constexpr uint32_t kClassMsg = FourCC('M', 'S', 'G', '_');
constexpr uint32_t kClassData = FourCC('D', 'A', 'T', 'A');
constexpr uint32_t kCodeLogi = FourCC('L', 'O', 'G', 'I');
constexpr uint32_t kCodeLogo = FourCC('L', 'O', 'G', 'O');
constexpr uint32_t kCodeDlst = FourCC('D', 'L', 'S', 'T');
constexpr uint32_t kCodeOpen = FourCC('O', 'P', 'E', 'N');
constexpr uint32_t kCodeClos = FourCC('C', 'L', 'O', 'S');
constexpr uint32_t kCodeFrameI = FourCC('F', 'R', '_', 'I');
constexpr uint32_t kCodeEvet = FourCC('E', 'V', 'E', 'T');
constexpr uint32_t kCodeYtct = FourCC('Y', 'T', 'C', 'T');
constexpr uint32_t kCodeMxct = FourCC('M', 'X', 'C', 'T');
constexpr uint32_t kCodeCdsc = FourCC('C', 'D', 'S', 'C');
constexpr uint32_t kCodeDrcf = FourCC('D', 'R', 'C', 'F');
constexpr uint32_t kCodeDvlg = FourCC('D', 'V', 'L', 'G');
constexpr uint32_t kCodeDvds = FourCC('D', 'V', 'D', 'S');

// The encoded fields add up to this: 4+4+64+56+4+4+64+4+1+3 = 208. A changed field must change the
// offsets in both the encoder and the decoder.
constexpr uint32_t kNetMsgHeadSize = 208;
constexpr uint32_t kHeadMark = 243;
constexpr size_t kUserMax = 51;
constexpr size_t kPasswordMax = 51;
constexpr size_t kDevIdMax = 63;
constexpr uint32_t kNetMsgMaxSize = 512000;
constexpr uint8_t kStreamMain = 0;
constexpr uint8_t kStreamSub = 1;
constexpr uint8_t kSubTypeEvent = 0x38;
constexpr uint8_t kSubTypeEventText = 0x44;
constexpr size_t kDecoderCmdSize = 24;
constexpr size_t kMatrixCmdSize = 12;

struct TNetMsgHead {
    uint32_t uHeadMark;
    uint8_t byReserved1[4];
    char szDevID[64];
    char szUser[56];
    uint32_t uParam;
    uint32_t uChallenge;
    char szPassword[64];
    int32_t iResult;
    uint8_t bySubType;
    uint8_t byReserved2[3];
};

// Goes before the fields are filled, since it wipes them all. The reserved bytes become zero here,
// and the encoder sends them as they stand.
inline void ClearNetMsgHead(TNetMsgHead* ptHead)
{
    memset(ptHead, 0, sizeof(*ptHead));
    ptHead->uHeadMark = kHeadMark;
}

inline void PutLE32(uint8_t* p, uint32_t u)
{
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

// Each byte is widened before its shift; a plain byte would become a signed int, and 0x80 or more
// shifted by 24 would not fit.
inline uint32_t GetLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void EncodeNetMsgHead(const TNetMsgHead& tHead, uint8_t pbyOut[kNetMsgHeadSize])
{
    memset(pbyOut, 0, kNetMsgHeadSize);
    PutLE32(pbyOut + 0, tHead.uHeadMark);
    memcpy(pbyOut + 4, tHead.byReserved1, 4);
    memcpy(pbyOut + 8, tHead.szDevID, 64);
    memcpy(pbyOut + 72, tHead.szUser, 56);
    PutLE32(pbyOut + 128, tHead.uParam);
    PutLE32(pbyOut + 132, tHead.uChallenge);
    memcpy(pbyOut + 136, tHead.szPassword, 64);
    PutLE32(pbyOut + 200, static_cast<uint32_t>(tHead.iResult));
    pbyOut[204] = tHead.bySubType;
    memcpy(pbyOut + 205, tHead.byReserved2, 3);
}

// On false the head is left untouched. True means only that at least 208 bytes were there: values
// are as received, and a text field may lack a terminating zero.
inline bool DecodeNetMsgHead(const uint8_t* pbyData, size_t uLen, TNetMsgHead* ptHead)
{
    if (pbyData == nullptr || uLen < kNetMsgHeadSize) {
        return false;
    }
    ptHead->uHeadMark = GetLE32(pbyData + 0);
    memcpy(ptHead->byReserved1, pbyData + 4, 4);
    memcpy(ptHead->szDevID, pbyData + 8, 64);
    memcpy(ptHead->szUser, pbyData + 72, 56);
    ptHead->uParam = GetLE32(pbyData + 128);
    ptHead->uChallenge = GetLE32(pbyData + 132);
    memcpy(ptHead->szPassword, pbyData + 136, 64);
    ptHead->iResult = static_cast<int32_t>(GetLE32(pbyData + 200));
    ptHead->bySubType = pbyData[204];
    memcpy(ptHead->byReserved2, pbyData + 205, 3);
    return true;
}

// Cuts text that is too long without telling the caller: 60 bytes put in szUser (56) with kUserMax
// keep 51, followed by 5 zeros. The field size must be at least 1.
inline void SetHeadText(char* pcField, size_t uFieldSize, size_t uMax, const std::string& strText)
{
    memset(pcField, 0, uFieldSize);
    size_t uLen = strText.size();
    if (uLen > uMax) {
        uLen = uMax;
    }
    if (uLen > uFieldSize - 1) {
        uLen = uFieldSize - 1;
    }
    memcpy(pcField, strText.data(), uLen);
}

// Stops at the field's end when no zero is found, so a completely filled field reads correctly.
inline std::string HeadText(const char* pcField, size_t uFieldSize)
{
    size_t uLen = 0;
    while (uLen < uFieldSize && pcField[uLen] != 0) {
        ++uLen;
    }
    return std::string(pcField, uLen);
}

// A null body gives the head alone, whatever its length says; a 12-byte body gives 220 bytes.
inline std::vector<uint8_t> BuildNetMessage(const TNetMsgHead& tHead, const void* pvBody, size_t uBodyLen)
{
    std::vector<uint8_t> vec(kNetMsgHeadSize + (pvBody != nullptr ? uBodyLen : 0));
    EncodeNetMsgHead(tHead, vec.data());
    if (pvBody != nullptr && uBodyLen > 0) {
        memcpy(vec.data() + kNetMsgHeadSize, pvBody, uBodyLen);
    }
    return vec;
}

constexpr uint32_t kDefaultChallengeKey = 0x9E3779B1u;
// Unsigned multiplication keeps the low 32 bits: challenge 2 with the default key gives
// 0x3C6EF362.
constexpr uint32_t ChallengeAnswer(uint32_t uChallenge, uint32_t uKey) { return uChallenge * uKey; }

}  // namespace Proto
}  // namespace Kavra

#endif
