/* SPDX-License-Identifier: Apache-2.0 */
// The command protocol between the SDK and a relay server: the 208-byte
// message head that begins every command message and every reply, the
// four-character command codes, the bodies of "YTCT" and "MXCT", and the
// login challenge's answer. docs/command-protocol.md describes the same bytes
// for other implementers.
//
// A message travels in a transport frame of class "MSG_" (docs/wire-format.md)
// with its code and a 32-bit parameter beside the payload; the payload is the
// head followed by the command's body, if any. All integers are little-endian.
//
// No I/O, no threads, no state: the process-wide challenge and its key live
// with the SDK.
#ifndef KAVRA_PROTO_COMMAND_NETMSGHEAD_H
#define KAVRA_PROTO_COMMAND_NETMSGHEAD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "proto/ByteOrder.h"

namespace Kavra {
namespace Proto {

// ---- Transport classes and command codes ----------------------------------

// Transport class of command messages and of media packets.
constexpr uint32_t kClassMsg = FourCC('M', 'S', 'G', '_');
constexpr uint32_t kClassData = FourCC('D', 'A', 'T', 'A');

// Codes the client sends (the server answers "LOGI", "DLST" and "OPEN" with
// the same code).
constexpr uint32_t kCodeLogi = FourCC('L', 'O', 'G', 'I');  // login; the reply carries the device list
constexpr uint32_t kCodeLogo = FourCC('L', 'O', 'G', 'O');  // logout
constexpr uint32_t kCodeDlst = FourCC('D', 'L', 'S', 'T');  // device-list request; the reply carries it
constexpr uint32_t kCodeOpen = FourCC('O', 'P', 'E', 'N');  // open a channel's stream
constexpr uint32_t kCodeClos = FourCC('C', 'L', 'O', 'S');  // close a channel's stream
constexpr uint32_t kCodeFrameI = FourCC('F', 'R', '_', 'I');  // ask for a key frame
constexpr uint32_t kCodeEvet = FourCC('E', 'V', 'E', 'T');  // event (sub-type 0x38) or event text (0x44)
constexpr uint32_t kCodeYtct = FourCC('Y', 'T', 'C', 'T');  // decoder command, body TDecoderCmd
constexpr uint32_t kCodeMxct = FourCC('M', 'X', 'C', 'T');  // matrix command, body TMatrixCmd
// Codes only the server sends.
constexpr uint32_t kCodeCdsc = FourCC('C', 'D', 'S', 'C');  // the client is to disconnect
constexpr uint32_t kCodeDrcf = FourCC('D', 'R', 'C', 'F');  // the device list changed:
constexpr uint32_t kCodeDvlg = FourCC('D', 'V', 'L', 'G');  //   each of these three makes the
constexpr uint32_t kCodeDvds = FourCC('D', 'V', 'D', 'S');  //   client send "DLST"

// ---- The message head -------------------------------------------------------

constexpr uint32_t kNetMsgHeadSize = 208;
// uHeadMark of every message the client sends.
constexpr uint32_t kHeadMark = 243;
// Longest texts the client writes into the head's fields; every field keeps
// at least one zero byte after its text.
constexpr size_t kUserMax = 51;
constexpr size_t kPasswordMax = 51;
constexpr size_t kDevIdMax = 63;
// The largest message (head and body) the SDK takes from a server: its
// receive buffer holds the transport's largest message frame, 4 MiB. A server
// keeps every reply (a device list above all) within it.
constexpr uint32_t kNetMsgMaxSize = 4u * 1024u * 1024u;

// Field offsets and sizes.
constexpr size_t kHeadMarkOffset = 0;
constexpr size_t kDevIdOffset = 8;
constexpr size_t kDevIdSize = 64;
constexpr size_t kUserOffset = 72;
constexpr size_t kUserSize = 56;
constexpr size_t kParamOffset = 128;
constexpr size_t kChallengeOffset = 132;
constexpr size_t kPasswordOffset = 136;
constexpr size_t kPasswordSize = 64;
constexpr size_t kResultOffset = 200;
constexpr size_t kSubTypeOffset = 204;

// Sub-types (head byte 204). "OPEN", "CLOS" and "FR_I" carry the stream flag
// there: 0 asks for the channel's main stream, 1 for its sub stream.
constexpr uint8_t kStreamMain = 0;
constexpr uint8_t kStreamSub = 1;
constexpr uint8_t kSubTypeEvent = 0x38;
constexpr uint8_t kSubTypeEventText = 0x44;

// The head. Its layout is the wire layout, so the SDK builds it in place in a
// message buffer, writing the integers with StoreLE32; code that wants host
// values instead uses EncodeNetMsgHead and DecodeNetMsgHead, which work on
// any host.
struct TNetMsgHead {
    uint32_t uHeadMark;     // 243 in every message the client sends
    uint8_t byReserved1[4];
    char szDevID[64];       // the DVR the message is about, at most 63 bytes
    char szUser[56];        // at most 51 bytes
    uint32_t uParam;
    uint32_t uChallenge;    // the login challenge; the server's answer in replies
    char szPassword[64];    // at most 51 bytes
    int32_t iResult;        // 0 is success in replies
    uint8_t bySubType;
    uint8_t byReserved2[3];
};

static_assert(sizeof(TNetMsgHead) == kNetMsgHeadSize, "TNetMsgHead is 208 bytes");
static_assert(offsetof(TNetMsgHead, uHeadMark) == kHeadMarkOffset, "uHeadMark at 0");
static_assert(offsetof(TNetMsgHead, szDevID) == kDevIdOffset && sizeof(TNetMsgHead::szDevID) == kDevIdSize,
              "szDevID at 8");
static_assert(offsetof(TNetMsgHead, szUser) == kUserOffset && sizeof(TNetMsgHead::szUser) == kUserSize,
              "szUser at 72");
static_assert(offsetof(TNetMsgHead, uParam) == kParamOffset, "uParam at 128");
static_assert(offsetof(TNetMsgHead, uChallenge) == kChallengeOffset, "uChallenge at 132");
static_assert(offsetof(TNetMsgHead, szPassword) == kPasswordOffset && sizeof(TNetMsgHead::szPassword) == kPasswordSize,
              "szPassword at 136");
static_assert(offsetof(TNetMsgHead, iResult) == kResultOffset, "iResult at 200");
static_assert(offsetof(TNetMsgHead, bySubType) == kSubTypeOffset, "bySubType at 204");
static_assert(kUserMax < kUserSize && kPasswordMax < kPasswordSize && kDevIdMax < kDevIdSize,
              "every text field keeps a zero byte");

// All zero but the head mark (243).
void ClearNetMsgHead(TNetMsgHead* ptHead);

// Writes the 208 bytes of the head, integers little-endian, the text fields
// and reserved bytes as they are.
void EncodeNetMsgHead(const TNetMsgHead& tHead, uint8_t pbyOut[kNetMsgHeadSize]);

// Reads the head at the start of a message of uLen bytes into host values;
// false (and *ptHead untouched) when the message is shorter than the head. The
// head mark is not checked: the SDK accepts replies whatever their mark.
bool DecodeNetMsgHead(const uint8_t* pbyData, size_t uLen, TNetMsgHead* ptHead);

// Copies at most uMax bytes of the text, and never more than uFieldSize - 1,
// into a text field and zeroes the rest of it.
void SetHeadText(char* pcField, size_t uFieldSize, size_t uMax, const std::string& strText);
// A text field's text: up to its first zero byte, or all of it when it has none.
std::string HeadText(const char* pcField, size_t uFieldSize);

// A whole message payload: the encoded head followed by uBodyLen bytes of
// body (none when pvBody is null).
std::vector<uint8_t> BuildNetMessage(const TNetMsgHead& tHead, const void* pvBody, size_t uBodyLen);

// ---- Bodies -------------------------------------------------------------------

// Body of "YTCT", 24 bytes.
struct TDecoderCmd {
    uint8_t byCmd;
    uint8_t byReserved1[3];
    uint32_t uChannel;  // the channel code of the sending command
    uint32_t uParam1;
    uint32_t uParam2;
    uint32_t uParam3;
    uint8_t byReserved2[4];
};
constexpr size_t kDecoderCmdSize = 24;
static_assert(sizeof(TDecoderCmd) == kDecoderCmdSize, "TDecoderCmd is 24 bytes");
static_assert(offsetof(TDecoderCmd, uChannel) == 4 && offsetof(TDecoderCmd, uParam3) == 16, "TDecoderCmd layout");

// Body of "MXCT", 12 bytes.
struct TMatrixCmd {
    uint32_t uReserved;  // 0
    uint32_t uParam1;
    uint32_t uParam2;
};
constexpr size_t kMatrixCmdSize = 12;
static_assert(sizeof(TMatrixCmd) == kMatrixCmdSize, "TMatrixCmd is 12 bytes");

// The bodies' bytes (reserved bytes 0) and their host values; the decoders
// return false when fewer bytes than the body's size are given.
void EncodeDecoderCmd(const TDecoderCmd& tCmd, uint8_t pbyOut[kDecoderCmdSize]);
bool DecodeDecoderCmd(const uint8_t* pbyData, size_t uLen, TDecoderCmd* ptCmd);
void EncodeMatrixCmd(const TMatrixCmd& tCmd, uint8_t pbyOut[kMatrixCmdSize]);
bool DecodeMatrixCmd(const uint8_t* pbyData, size_t uLen, TMatrixCmd* ptCmd);

// ---- The login challenge ----------------------------------------------------

// The key of an application that never sets one (KAVRA_SetChallengeKey). A
// server must answer with it to let such an application in; a deployment
// should set a key of its own on both sides.
constexpr uint32_t kDefaultChallengeKey = 0x9E3779B1u;

// A genuine server's answer to a login challenge: the challenge times the
// shared key, cut to 32 bits. It goes in uChallenge of the "LOGI" reply.
constexpr uint32_t ChallengeAnswer(uint32_t uChallenge, uint32_t uKey) { return uChallenge * uKey; }

}  // namespace Proto
}  // namespace Kavra

#endif
