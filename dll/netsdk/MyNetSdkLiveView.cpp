// SPDX-License-Identifier: Apache-2.0
// Live view and the packet path: starting and stopping play, sound and
// capture, and the transport's media data handler.
#include "dll/netsdk/MyNetSdk.h"

#include "companion/Pirla.h"
#include "dll/netsdk/CallbackGuard.h"
#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "dll/netsdk/VideoWindow.h"
#include "proto/media/MediaFormat.h"

using Corvel::Thread::TReadGuard;
using Corvel::Thread::TWriteGuard;

namespace {

using Kavra::Proto::Media::kFrameHeaderSize;
using Kavra::Proto::Media::kTagAFrame;
using Kavra::Proto::Media::kTagBFrame;
using Kavra::Proto::Media::kTagHead;
using Kavra::Proto::Media::kTagIFrame;
using Kavra::Proto::Media::kTagPFrame;

// The frame type for the application, or -1 for a tag it does not get.
int32_t FrameType(uint32_t uTag)
{
    switch (uTag) {
    case kTagHead:
        return KAVRA_FRAME_HEAD;
    case kTagAFrame:
        return KAVRA_FRAME_A;
    case kTagIFrame:
        return KAVRA_FRAME_I;
    // B and P frames share one type, so the application cannot tell them apart.
    case kTagBFrame:
    case kTagPFrame:
        return KAVRA_FRAME_BP;
    default:
        return -1;
    }
}

}  // namespace

// Keeps a second index for playing channels whose packets arrive under another handle than the
// login's. With login 7, channel 0x502 and its own connection 9, m_mapPlaying has (7, 0x502) and
// this map gets (9, 0x502). Callers hold the write lock.
void CNetSdk::IndexStream(uint64_t uKey, CNetChannel* ptChannel)
{
    // Old entries go first, so a channel has at most one, and none when an early return follows.
    UnindexStream(ptChannel);
    CNetCmdPtr ptrNetCmd = ptChannel->GetNetCmd();
    if (!ptrNetCmd) {
        return;
    }
    const uint64_t uStreamKey = MakeChannelKey(ptrNetCmd->GetHandle(), ptrNetCmd->GetChannel());
    // An equal key is already found through m_mapPlaying, and an invalid handle brings no packets.
    if (uStreamKey != uKey && ptrNetCmd->GetHandle() != INVALID_NET_HANDLE) {
        m_mapStreamPlaying[uStreamKey] = ptChannel;
    }
}

// Searches by pointer because the command may have changed since indexing, so the old key can no
// longer be derived from it. The pointer is only compared, not followed.
void CNetSdk::UnindexStream(CNetChannel* ptChannel)
{
    for (auto it = m_mapStreamPlaying.begin(); it != m_mapStreamPlaying.end();) {
        if (it->second == ptChannel) {
            it = m_mapStreamPlaying.erase(it);
        } else {
            ++it;
        }
    }
}

// Announces a writer to the packet path. Declare it before the write guard, so that it covers the
// wait for the lock and ends only after the lock is released.
CNetSdk::TWriterTurn::TWriterTurn(CNetSdk& tSdk) : m_tSdk(tSdk)
{
    m_tSdk.m_iWriterTurns.fetch_add(1);
}

CNetSdk::TWriterTurn::~TWriterTurn()
{
    // fetch_sub returns the count before the decrement, so 1 means the last writer has finished.
    // Taking the mutex before notifying keeps the wake-up from falling between a waiter's test and
    // its sleep.
    if (m_tSdk.m_iWriterTurns.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> tLock(m_tSdk.m_mtxWriterTurn);
        m_tSdk.m_cvWriterTurn.notify_all();
    }
}

void CNetSdk::GiveWritersTheirTurn()
{
    // A thread that holds the write lock must not wait here: the count may include its own turn,
    // which cannot end meanwhile.
    if (m_iWriterTurns.load() == 0 || m_tRWLock.IsWriterThread()) {
        return;
    }
    std::unique_lock<std::mutex> tLock(m_mtxWriterTurn);
    // The time limit keeps packets moving even when writers follow one another without a gap.
    m_cvWriterTurn.wait_for(tLock, std::chrono::milliseconds(kWriterTurnMs),
                            [this]() { return m_iWriterTurns.load() == 0; });
}

// Starts or restarts a channel and returns its address as the play handle, or 0 when the login has
// no such channel. A restart yields the same handle, with the new stream, callback and window.
intptr_t CNetSdk::RealPlay(int32_t lLoginID, int32_t iChannel, int32_t iStream, KAVRA_HWND hWnd,
                           DataCallBack pfnDataCallBack, void* pUser)
{
    TWriterTurn tTurn(*this);
    TWriteGuard tGuard(m_tRWLock, false);
    const uint64_t uKey = MakeChannelKey(static_cast<uint32_t>(lLoginID), static_cast<uint32_t>(iChannel));
    CNetChannel* ptChannel = nullptr;
    auto itPlaying = m_mapPlaying.find(uKey);
    if (itPlaying != m_mapPlaying.end()) {
        ptChannel = itPlaying->second;
    } else {
        auto itChannel = m_mapChannel.find(uKey);
        if (itChannel == m_mapChannel.end()) {
            return 0;
        }
        ptChannel = itChannel->second.get();
        // A plain pointer: the channel is owned by m_mapChannel, so whoever removes it there must
        // remove it here under the same write hold.
        m_mapPlaying[uKey] = ptChannel;
    }
    // Must precede SetDataCallBack, because StopPlay clears the callback. It also drops the
    // decoder of a running play, so the next head packet creates a fresh one.
    ptChannel->StopPlay();
    CNetCmdPtr ptrNetCmd = ptChannel->GetNetCmd();
    if (ptrNetCmd) {
        // Only the low byte counts, so 0x102 selects 2. It is set before StartPlay opens the
        // channel.
        ptrNetCmd->SetStreamFlag(static_cast<uint8_t>(iStream & 0xFF));
    }
    ptChannel->SetDataCallBack(pfnDataCallBack, pUser);
    IVideoOut* ptVideoOut = ptChannel->GetVideoOut();
    if (ptVideoOut != nullptr) {
        ptVideoOut->SetWindow(ToPirlaWindow(hWnd));
    }
    ptChannel->StartPlay();
    IndexStream(uKey, ptChannel);
    return reinterpret_cast<intptr_t>(ptChannel);
}

// Compares the handle with the stored pointers and does not follow it, so a stale one simply
// matches nothing. The result is 1 either way.
int32_t CNetSdk::StopRealPlay(intptr_t lRealHandle)
{
    TWriterTurn tTurn(*this);
    TWriteGuard tGuard(m_tRWLock, false);
    for (auto it = m_mapPlaying.begin(); it != m_mapPlaying.end(); ++it) {
        if (reinterpret_cast<intptr_t>(it->second) == lRealHandle) {
            it->second->StopPlay();
            UnindexStream(it->second);
            m_mapPlaying.erase(it);
            break;
        }
    }
    return 1;
}

int32_t CNetSdk::PlayVolume(intptr_t lRealHandle, int32_t iVolume)
{
    TReadGuard tGuard(m_tRWLock);
    int32_t iResult = 0;
    for (auto& tEntry : m_mapPlaying) {
        IDecodeVideo* ptDecoder = tEntry.second->GetDecoder();
        if (reinterpret_cast<intptr_t>(tEntry.second) == lRealHandle && ptDecoder != nullptr) {
            // Sound is on or off only: 0 stays 0 and any other volume becomes 100. The decoder's 0
            // for success becomes 1 for the caller; without a decoder the result stays 0.
            iResult = ptDecoder->SetVolume(iVolume != 0 ? 100 : 0) == 0 ? 1 : 0;
        }
    }
    return iResult;
}

int32_t CNetSdk::CapturePicture(intptr_t lRealHandle, const char* szFileName)
{
    TReadGuard tGuard(m_tRWLock);
    int32_t iResult = 0;
    if (szFileName == nullptr) {
        return 0;
    }
    for (auto& tEntry : m_mapPlaying) {
        IDecodeVideo* ptDecoder = tEntry.second->GetDecoder();
        if (reinterpret_cast<intptr_t>(tEntry.second) == lRealHandle && ptDecoder != nullptr) {
            // Like PlayVolume, gives 1 only when the decoder reports 0; a channel still waiting
            // for its head packet has no decoder and gives 0.
            iResult = ptDecoder->CaptureImage(szFileName) == 0 ? 1 : 0;
        }
    }
    return iResult;
}

// Finds the playing channel for a packet, feeds its decoder, then calls the application. Every
// path returns 0, so dropped packets look no different to the transport.
int CNetSdk::OnStreamData(NET_HANDLE hNet, const uint32_t* puStream, const uint32_t* puChannel,
                          const uint32_t* puFrame, uint32_t, const unsigned char* pbyData, uint32_t uLen,
                          void* pContext)
{
    CNetSdk* ptSdk = static_cast<CNetSdk*>(pContext);
    if (ptSdk == nullptr || ptSdk->ptTervo == nullptr || puStream == nullptr || puChannel == nullptr ||
        puFrame == nullptr || (pbyData == nullptr && uLen != 0)) {
        return 0;
    }
    const uint64_t uKey = MakeChannelKey(hNet, *puChannel);
    // Must come before the read guard: waiting with the read hold would block the very writers it
    // waits for.
    ptSdk->GiveWritersTheirTurn();
    TReadGuard tGuard(ptSdk->m_tRWLock);
    CNetChannel* ptFound = nullptr;
    auto it = ptSdk->m_mapPlaying.find(uKey);
    if (it != ptSdk->m_mapPlaying.end()) {
        ptFound = it->second;
    } else if (!ptSdk->m_mapStreamPlaying.empty()) {
        // A channel whose DVR streams from a server of its own: its packets
        // come on the channel's own connection.
        auto itStream = ptSdk->m_mapStreamPlaying.find(uKey);
        if (itStream == ptSdk->m_mapStreamPlaying.end()) {
            return 0;
        }
        ptFound = itStream->second;
    } else {
        return 0;
    }
    CNetCmd* ptNetCmd = ptFound->PeekNetCmd();
    // A channel found by its login handle may stream from another connection, so its command
    // decides whether this handle and channel are really its own.
    if (ptNetCmd == nullptr || !ptNetCmd->IsStream(hNet, *puChannel)) {
        return 0;
    }
    // A head without a decoder makes InputStream give up the read hold to
    // create one, and another thread may then remove the channel: a shared
    // copy keeps it alive for the rest of the call. Every other packet runs
    // under the read hold throughout and needs none.
    CNetChannelPtr ptrKeepAlive;
    if (*puFrame == kTagHead && ptFound->GetDecoder() == nullptr) {
        ptrKeepAlive = ptFound->shared_from_this();
    }
    const uint32_t uKind = *puStream;
    ptFound->InputStream(&uKind, puFrame, pbyData, uLen, tGuard);

    // Read after InputStream, because a stop during the exchange of holds clears the callback.
    DataCallBack pfnDataCallBack = ptFound->GetDataCallBack();
    const int32_t iType = FrameType(*puFrame);
    if (pfnDataCallBack == nullptr || iType < 0) {
        return 0;
    }
    TReadHeldCallback tCallbackScope;
    if (iType == KAVRA_FRAME_HEAD) {
        // A head goes out whole, while other frames lose their header. A frame of exactly
        // kFrameHeaderSize is delivered with length 0, and a shorter one is not delivered.
        pfnDataCallBack(reinterpret_cast<intptr_t>(ptFound), iType, pbyData, uLen, ptFound->GetDataUser());
    } else if (uLen >= kFrameHeaderSize) {
        pfnDataCallBack(reinterpret_cast<intptr_t>(ptFound), iType, pbyData + kFrameHeaderSize,
                        uLen - kFrameHeaderSize, ptFound->GetDataUser());
    }
    return 0;
}
