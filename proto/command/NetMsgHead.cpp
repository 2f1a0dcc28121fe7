// SPDX-License-Identifier: Apache-2.0
#include "proto/command/NetMsgHead.h"

#include <string.h>

namespace Kavra {
namespace Proto {

// Converts the command protocol's head and its two fixed-size bodies between host structs and wire
// bytes, field by field, so the result is the same on any host byte order. To send, clear a head,
// fill its texts with SetHeadText and let BuildNetMessage put the encoded head in front of the
// body. To receive, decode the head and read its texts with HeadText. The decoders check pointers
// and length before they write anything, while the encoders check nothing and rely on the caller
// for a full-size buffer.
void ClearNetMsgHead(TNetMsgHead* ptHead)
{
    memset(ptHead, 0, sizeof(TNetMsgHead));
    ptHead->uHeadMark = kHeadMark;
}

// The writes below cover all 208 bytes without a gap, so the buffer needs no zeroing first.
void EncodeNetMsgHead(const TNetMsgHead& tHead, uint8_t pbyOut[kNetMsgHeadSize])
{
    StoreLE32(pbyOut + kHeadMarkOffset, tHead.uHeadMark);
    memcpy(pbyOut + 4, tHead.byReserved1, sizeof(tHead.byReserved1));
    memcpy(pbyOut + kDevIdOffset, tHead.szDevID, kDevIdSize);
    memcpy(pbyOut + kUserOffset, tHead.szUser, kUserSize);
    StoreLE32(pbyOut + kParamOffset, tHead.uParam);
    StoreLE32(pbyOut + kChallengeOffset, tHead.uChallenge);
    memcpy(pbyOut + kPasswordOffset, tHead.szPassword, kPasswordSize);
    // The cast keeps the bits: -1 travels as FF FF FF FF and the decoder's cast back gives -1
    // again.
    StoreLE32(pbyOut + kResultOffset, static_cast<uint32_t>(tHead.iResult));
    pbyOut[kSubTypeOffset] = tHead.bySubType;
    memcpy(pbyOut + kSubTypeOffset + 1, tHead.byReserved2, sizeof(tHead.byReserved2));
}

// Bytes past the head are ignored. The text fields are copied raw and may lack a zero byte, so
// read them with HeadText.
bool DecodeNetMsgHead(const uint8_t* pbyData, size_t uLen, TNetMsgHead* ptHead)
{
    if (pbyData == nullptr || ptHead == nullptr || uLen < kNetMsgHeadSize) {
        return false;
    }
    ptHead->uHeadMark = LoadLE32(pbyData + kHeadMarkOffset);
    memcpy(ptHead->byReserved1, pbyData + 4, sizeof(ptHead->byReserved1));
    memcpy(ptHead->szDevID, pbyData + kDevIdOffset, kDevIdSize);
    memcpy(ptHead->szUser, pbyData + kUserOffset, kUserSize);
    ptHead->uParam = LoadLE32(pbyData + kParamOffset);
    ptHead->uChallenge = LoadLE32(pbyData + kChallengeOffset);
    memcpy(ptHead->szPassword, pbyData + kPasswordOffset, kPasswordSize);
    ptHead->iResult = static_cast<int32_t>(LoadLE32(pbyData + kResultOffset));
    ptHead->bySubType = pbyData[kSubTypeOffset];
    memcpy(ptHead->byReserved2, pbyData + kSubTypeOffset + 1, sizeof(ptHead->byReserved2));
    return true;
}

void SetHeadText(char* pcField, size_t uFieldSize, size_t uMax, const std::string& strText)
{
    if (pcField == nullptr || uFieldSize == 0) {
        return;
    }
    size_t uLen = strText.size() < uMax ? strText.size() : uMax;
    // One byte stays free for the zero: in a 56-byte field a uMax of 100 still cuts a long text to
    // 55 bytes.
    if (uLen > uFieldSize - 1) {
        uLen = uFieldSize - 1;
    }
    memcpy(pcField, strText.data(), uLen);
    // Writes at least one zero, and wipes what a longer earlier text left behind.
    memset(pcField + uLen, 0, uFieldSize - uLen);
}

std::string HeadText(const char* pcField, size_t uFieldSize)
{
    if (pcField == nullptr) {
        return std::string();
    }
    const void* pvZero = memchr(pcField, 0, uFieldSize);
    return std::string(pcField, pvZero != nullptr ? static_cast<size_t>(static_cast<const char*>(pvZero) - pcField)
                                                  : uFieldSize);
}

std::vector<uint8_t> BuildNetMessage(const TNetMsgHead& tHead, const void* pvBody, size_t uBodyLen)
{
    // A null body counts as empty whatever uBodyLen says, so the length cannot lead to a read
    // through null.
    const size_t uBody = pvBody != nullptr ? uBodyLen : 0;
    std::vector<uint8_t> vecOut(kNetMsgHeadSize + uBody);
    EncodeNetMsgHead(tHead, vecOut.data());
    if (uBody > 0) {
        memcpy(vecOut.data() + kNetMsgHeadSize, pvBody, uBody);
    }
    return vecOut;
}

void EncodeDecoderCmd(const TDecoderCmd& tCmd, uint8_t pbyOut[kDecoderCmdSize])
{
    // Covers bytes 1 to 3 and 20 to 23, which no store below writes.
    memset(pbyOut, 0, kDecoderCmdSize);
    pbyOut[0] = tCmd.byCmd;
    StoreLE32(pbyOut + 4, tCmd.uChannel);
    StoreLE32(pbyOut + 8, tCmd.uParam1);
    StoreLE32(pbyOut + 12, tCmd.uParam2);
    StoreLE32(pbyOut + 16, tCmd.uParam3);
}

bool DecodeDecoderCmd(const uint8_t* pbyData, size_t uLen, TDecoderCmd* ptCmd)
{
    if (pbyData == nullptr || ptCmd == nullptr || uLen < kDecoderCmdSize) {
        return false;
    }
    memset(ptCmd, 0, sizeof(TDecoderCmd));
    ptCmd->byCmd = pbyData[0];
    ptCmd->uChannel = LoadLE32(pbyData + 4);
    ptCmd->uParam1 = LoadLE32(pbyData + 8);
    ptCmd->uParam2 = LoadLE32(pbyData + 12);
    ptCmd->uParam3 = LoadLE32(pbyData + 16);
    return true;
}

void EncodeMatrixCmd(const TMatrixCmd& tCmd, uint8_t pbyOut[kMatrixCmdSize])
{
    // Sends 0 whatever uReserved holds; the decoder, in contrast, reports the word it received.
    StoreLE32(pbyOut, 0);
    StoreLE32(pbyOut + 4, tCmd.uParam1);
    StoreLE32(pbyOut + 8, tCmd.uParam2);
}

bool DecodeMatrixCmd(const uint8_t* pbyData, size_t uLen, TMatrixCmd* ptCmd)
{
    if (pbyData == nullptr || ptCmd == nullptr || uLen < kMatrixCmdSize) {
        return false;
    }
    ptCmd->uReserved = LoadLE32(pbyData);
    ptCmd->uParam1 = LoadLE32(pbyData + 4);
    ptCmd->uParam2 = LoadLE32(pbyData + 8);
    return true;
}

}  // namespace Proto
}  // namespace Kavra
