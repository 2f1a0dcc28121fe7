// SPDX-License-Identifier: Apache-2.0
// The manager on what a server may send: arbitrary messages through the
// transport double ("LOGI" replies with device lists, "OPEN", "DLST" and the
// rest) and arbitrary media packets for the channels they created. Nothing the
// network sends may crash the library, read outside what arrived, or leak.
//
// Input: a sequence of records. Each record: 1 byte kind, 1 byte code index,
// 2 bytes length (little-endian), then that many bytes (cut at the input's end).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/DllOut.h"
#include "dll/netsdk/MyNetSdk.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"
#include "proto/command/NetMsgHead.h"
#include "tests/support/PirlaDouble.h"
#include "tests/support/TervoDouble.h"

namespace {

const uint32_t kLogin = 31;
const char* const kCodes[] = {"LOGI", "OPEN", "DLST", "CDSC", "DRCF", "DVLG", "DVDS", "EVET", "ZZZZ"};
const char* const kTags[] = {"HEAD", "I_FR", "P_FR", "B_FR", "A_FR", "XXXX"};

std::vector<uint32_t> g_vecChannels;

void KAVRA_CALL OnMessage(int32_t lCode, int32_t, intptr_t lValue, int32_t lSize, void*)
{
    if (lCode == KAVRA_MSG_CHANNEL && lSize == static_cast<int32_t>(sizeof(KAVRA_CHANNEL_INFO))) {
        const KAVRA_CHANNEL_INFO* ptInfo = reinterpret_cast<const KAVRA_CHANNEL_INFO*>(lValue);
        // The texts are terminated inside the record.
        if (memchr(ptInfo->szCaption, 0, sizeof(ptInfo->szCaption)) == nullptr ||
            memchr(ptInfo->szDevID, 0, sizeof(ptInfo->szDevID)) == nullptr) {
            __builtin_trap();
        }
        if (g_vecChannels.size() < 16) {
            g_vecChannels.push_back(ptInfo->uChannel);
        }
    }
}

void KAVRA_CALL OnRaw(intptr_t, int32_t, const unsigned char* pData, uint32_t uLen, void*)
{
    volatile unsigned char bySum = 0;
    for (uint32_t i = 0; i < uLen; ++i) {
        bySum = static_cast<unsigned char>(bySum + pData[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    Corvel::Debug::OverrideLogDir("/nonexistent-kavra-fuzz/");
    doubles::TTervoDouble::Get().Reset();
    doubles::TPirlaDouble::Get().Reset();
    g_vecChannels.clear();
    KAVRA_Init();
    KAVRA_SetMsgCallBack(&OnMessage, nullptr);
    doubles::TTervoDouble::Get().QueueConnectResults({kLogin});
    KAVRA_Login("fuzz", 1, "u", "p");
    const uint32_t uGood = ExpectedChallengeAnswer(GetLoginChallenge());

    size_t uPos = 0;
    while (uPos + 4 <= uSize) {
        const uint8_t byKind = pbyData[uPos];
        const uint8_t byCode = pbyData[uPos + 1];
        size_t uLen = static_cast<size_t>(pbyData[uPos + 2]) | (static_cast<size_t>(pbyData[uPos + 3]) << 8);
        uPos += 4;
        if (uLen > uSize - uPos) {
            uLen = uSize - uPos;
        }
        std::vector<unsigned char> vecBody(pbyData + uPos, pbyData + uPos + uLen);
        uPos += uLen;
        switch (byKind % 4) {
        case 0: {  // a message as it arrived
            const char* szCode = kCodes[byCode % (sizeof(kCodes) / sizeof(kCodes[0]))];
            doubles::TTervoDouble::Get().QueueMessage(kLogin, Kavra::Proto::FourCC(szCode), byCode, vecBody);
            break;
        }
        case 1: {  // a genuine accepted login whose body is the bytes (a device list)
            std::vector<unsigned char> vecReply = doubles::MakeReply(0, uGood);
            vecReply.insert(vecReply.end(), vecBody.begin(), vecBody.end());
            doubles::TTervoDouble::Get().QueueMessage(kLogin, Kavra::Proto::kCodeLogi, 0, vecReply);
            break;
        }
        case 2:  // live view of a listed channel
            if (!g_vecChannels.empty()) {
                KAVRA_RealPlay(kLogin, static_cast<int32_t>(g_vecChannels[byCode % g_vecChannels.size()]), byCode, 0,
                               (byCode & 1) ? &OnRaw : nullptr, nullptr);
            }
            break;
        case 3: {  // a media packet
            const uint32_t uChannel = g_vecChannels.empty() ? byCode : g_vecChannels[byCode % g_vecChannels.size()];
            const char* szTag = kTags[byCode % (sizeof(kTags) / sizeof(kTags[0]))];
            doubles::TTervoDouble::Get().DeliverData(kLogin, byCode, uChannel, Kavra::Proto::FourCC(szTag), vecBody.data(),
                                                     static_cast<uint32_t>(vecBody.size()));
            break;
        }
        }
        while (KAVRA_DispatchEvents(0) > 0) {
        }
    }
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    if (doubles::TPirlaDouble::Get().LiveDecoders() != 0 || doubles::TPirlaDouble::Get().LiveOutputs() != 0 ||
        doubles::TTervoDouble::Get().LiveObjects() != 0) {
        __builtin_trap();  // the teardown left player or transport objects behind
    }
    return 0;
}
