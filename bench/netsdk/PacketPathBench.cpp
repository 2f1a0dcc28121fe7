// SPDX-License-Identifier: Apache-2.0
// Cost of one media packet from the transport's data handler to the decoder
// and the raw-data callback, beside a bare map lookup under a shared mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/DllOut.h"
#include "dll/netsdk/MyNetSdk.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"
#include "proto/command/NetMsgHead.h"
#include "proto/media/MediaFormat.h"
#include "tests/support/TervoDouble.h"

namespace {

const uint32_t kLogin = 31;
const uint32_t kKind = 1;
using Kavra::Proto::Media::kTagHead;
using Kavra::Proto::Media::kTagIFrame;

std::atomic<uint64_t> g_uRawPackets(0);

void KAVRA_CALL OnRaw(intptr_t, int32_t, const unsigned char*, uint32_t, void*)
{
    g_uRawPackets.fetch_add(1, std::memory_order_relaxed);
}

// The manager with iChannels channels in live view, each with a decoder.
struct TPlayingSdk {
    // The order matters: the connect result is queued before KAVRA_Login asks for it, and the
    // login reply only afterwards, because it must carry the answer to the challenge of that
    // login.
    explicit TPlayingSdk(int iChannels)
    {
        Corvel::Debug::OverrideLogDir("/nonexistent-kavra-bench/");
        doubles::TTervoDouble::Get().Reset();
        KAVRA_Init();
        doubles::TTervoDouble::Get().QueueConnectResults({kLogin});
        KAVRA_Login("bench", 1, "u", "p");
        std::string strList = "<DvrList>";
        // Sixteen channels to a device, the last one possibly part filled: 64 channels give 4
        // devices, 1 channel gives one device with a single item.
        for (int iDvr = 0; iDvr * 16 < iChannels; ++iDvr) {
            strList += "<Dvr Mobile=\"1\" EncoderID=\"" + std::to_string(iDvr) + "\" DeviceID=\"D" +
                       std::to_string(iDvr) + "\"><Channel>";
            for (int i = 0; i < 16 && iDvr * 16 + i < iChannels; ++i) {
                strList += "<Item Value=\"" + std::to_string(i) + "\" SM=\"1\" Caption=\"c\"/>";
                // Device number above the low byte, channel within it: the 17th channel is device
                // 1, item 0, so its code is 256.
                vecCodes.push_back(static_cast<uint32_t>(iDvr << 8 | i));
            }
            strList += "</Channel></Dvr>";
        }
        strList += "</DvrList>";
        doubles::TTervoDouble::Get().QueueMessage(
            kLogin, Kavra::Proto::kCodeLogi, 0,
            doubles::MakeReply(0, ExpectedChallengeAnswer(GetLoginChallenge()), "", strList));
        // Runs until a dispatch reports nothing more, so the login reply and its device list are
        // handled before channels are opened.
        while (KAVRA_DispatchEvents(0) > 0) {
        }
        const unsigned char abyHead[4] = {'H', 'E', 'A', 'D'};
        for (uint32_t uCode : vecCodes) {
            KAVRA_RealPlay(kLogin, static_cast<int32_t>(uCode), 1, 0, &OnRaw, nullptr);
            // The head goes through the same handler as the timed packets, once per channel and
            // ahead of them, so this work stays out of the measurement.
            CNetSdk::OnStreamData(kLogin, &kKind, &uCode, &kTagHead, 0, abyHead, 4, g_ptNetSdk);
        }
    }
    ~TPlayingSdk()
    {
        KAVRA_Cleanup();
        KAVRA_DispatchEvents(0);
        Corvel::Debug::OverrideLogDir(nullptr);
    }
    std::vector<uint32_t> vecCodes;
};

std::unique_ptr<TPlayingSdk> g_ptrSdk;
// Shared by all threads and only read, so it needs no lock.
std::vector<unsigned char> g_vecPacket(1400, 0x42);

void BM_OnStreamData(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_ptrSdk.reset(new TPlayingSdk(static_cast<int>(state.range(0))));
    }
    // Every thread waits here for the set-up of thread 0 (the benchmark
    // library starts the threads' timed loops together).
    const std::vector<uint32_t>* pvecCodes = nullptr;
    // Threads start 7 channels apart: thread 3 begins at index 21. With 64 channels the eight
    // threads start on different ones; with a single channel the modulo sends them all to it.
    size_t uNext = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        if (pvecCodes == nullptr) {
            pvecCodes = &g_ptrSdk->vecCodes;
        }
        const uint32_t uCode = (*pvecCodes)[uNext++ % pvecCodes->size()];
        CNetSdk::OnStreamData(kLogin, &kKind, &uCode, &kTagIFrame, 0, g_vecPacket.data(),
                              static_cast<uint32_t>(g_vecPacket.size()), g_ptNetSdk);
    }
    state.SetItemsProcessed(state.iterations());
    // The benchmark library lets no thread leave the timed loop until all have finished it, so no
    // delivery is running when thread 0 destroys the SDK.
    if (state.thread_index() == 0) {
        g_ptrSdk.reset();
    }
}

// The limit: one lookup in an ordered map under a shared (reader) lock and a
// counted delivery.
struct TBareChannel {
    // Atomic because a shared lock admits several threads at once, and they may count on the same
    // channel.
    std::atomic<uint64_t> uPackets{0};
};
std::shared_mutex g_tBareMutex;
std::map<uint64_t, TBareChannel*> g_mapBare;
// Owns the channels; g_mapBare holds plain pointers into it, so the two must be cleared and filled
// together.
std::vector<std::unique_ptr<TBareChannel>> g_vecBare;
std::vector<uint32_t> g_vecBareCodes;

void BM_BareSharedMutexMap(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_mapBare.clear();
        g_vecBare.clear();
        g_vecBareCodes.clear();
        for (int i = 0; i < state.range(0); ++i) {
            const uint32_t uCode = static_cast<uint32_t>((i / 16) << 8 | (i % 16));
            g_vecBare.emplace_back(new TBareChannel());
            g_mapBare[MakeChannelKey(kLogin, uCode)] = g_vecBare.back().get();
            g_vecBareCodes.push_back(uCode);
        }
    }
    size_t uNext = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const uint32_t uCode = g_vecBareCodes[uNext++ % g_vecBareCodes.size()];
        // Held to the end of the iteration, so the callback runs under the shared lock too.
        std::shared_lock<std::shared_mutex> tLock(g_tBareMutex);
        auto it = g_mapBare.find(MakeChannelKey(kLogin, uCode));
        if (it != g_mapBare.end()) {
            it->second->uPackets.fetch_add(1, std::memory_order_relaxed);
            // Hands over the packet without its first 36 bytes: 1400 - 36 = 1364.
            OnRaw(0, 2, g_vecPacket.data() + 36, 1364, nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The argument is the number of channels; three sizes with two thread counts make six runs. Real
// time makes the rates count waiting on locks, which CPU time would miss.
BENCHMARK(BM_OnStreamData)->Arg(1)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareSharedMutexMap)->Arg(1)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
