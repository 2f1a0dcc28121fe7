// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/NetChannel.h"

#include <string.h>

#include "corvel/debug/Assert.h"
#include "proto/media/MediaFormat.h"

using Kavra::Proto::Media::kTagHead;

CNetChannel::CNetChannel()
    : m_fnDataCallBack(nullptr), m_pDataUser(nullptr), m_ptDecodeVideo(nullptr), m_ptVideoOut(nullptr), m_bPlaying(false)
{
}

CNetChannel::~CNetChannel()
{
    // The decoder goes before the output it is attached to.
    ReleaseDecoder();
    PirlaDestroyVideoOut(&m_ptVideoOut);
    m_ptrNetCmd.reset();
}

void CNetChannel::SetNetCmd(const CNetCmdPtr& ptrNetCmd)
{
    CORVEL_ASSERT(ptrNetCmd.get() != NULL);
    m_ptrNetCmd = ptrNetCmd;
}

CNetCmdPtr CNetChannel::GetNetCmd()
{
    CORVEL_ASSERT(m_ptrNetCmd.get() != NULL);
    return m_ptrNetCmd;
}

// Takes ownership: the output is destroyed when it is replaced or when the channel ends.
void CNetChannel::SetVideoOut(IVideoOut* ptVideoOut)
{
    CORVEL_ASSERT(ptVideoOut != NULL);
    if (m_ptVideoOut != nullptr) {
        PirlaDestroyVideoOut(&m_ptVideoOut);
    }
    m_ptVideoOut = ptVideoOut;
}

IVideoOut* CNetChannel::GetVideoOut()
{
    CORVEL_ASSERT(m_ptVideoOut != NULL);
    return m_ptVideoOut;
}

void CNetChannel::SetDecoder(IDecodeVideo* ptDecodeVideo)
{
    CORVEL_ASSERT(ptDecodeVideo != NULL);
    ReleaseDecoder();
    m_ptDecodeVideo = ptDecodeVideo;
    // The decoder is attached only if an output exists by now, so SetVideoOut has to come first.
    if (m_ptDecodeVideo != nullptr && m_ptVideoOut != nullptr) {
        m_ptDecodeVideo->AttachOutput(m_ptVideoOut);
    }
}

void CNetChannel::ReleaseDecoder()
{
    if (m_ptDecodeVideo != nullptr) {
        // A decoder must be destroyed by the creator that made it.
        m_ptDecodeVideo->GetCreator()->DestroyDecoder(&m_ptDecodeVideo);
        m_ptDecodeVideo = nullptr;
    }
}

void CNetChannel::StartPlay()
{
    CORVEL_ASSERT(m_ptVideoOut != NULL);
    if (m_bPlaying) {
        // Stopping also clears the data callback, so a caller that sets one must stop the channel
        // first, as RealPlay does.
        StopPlay();
    }
    if (m_ptrNetCmd) {
        m_ptrNetCmd->OpenChannel();
    }
    m_bPlaying = true;
}

void CNetChannel::StopPlay()
{
    if (m_bPlaying) {
        if (m_ptrNetCmd) {
            m_ptrNetCmd->CloseChannel();
        }
        if (m_ptDecodeVideo != nullptr) {
            m_ptDecodeVideo->StopDecode();
            ReleaseDecoder();
        }
        m_bPlaying = false;
    }
    // Cleared even when the channel was not playing, so no callback of an earlier play survives.
    m_fnDataCallBack = nullptr;
    m_pDataUser = nullptr;
}

bool CNetChannel::IsHeadPacket(const unsigned char* pData, uint32_t uLength)
{
    return uLength == 4 && pData != nullptr && memcmp(pData, "HEAD", 4) == 0;
}

void CNetChannel::InputStream(const uint32_t* pKind, const uint32_t* pTag, const unsigned char* pData,
                              uint32_t uLength, Corvel::Thread::TReadGuard& tGuard)
{
    if (!m_bPlaying) {
        return;
    }
    // A channel without an output cannot show anything: drop its packets.
    if (m_ptVideoOut == nullptr || m_ptVideoOut->IsReady() == 0) {
        return;
    }
    if (m_ptDecodeVideo != nullptr) {
        // With a decoder in place, later heads also take this path, under the read hold alone.
        m_ptDecodeVideo->InputData(pData, uLength, pTag, 0);
        return;
    }
    if (*pTag != kTagHead) {
        return;
    }
    Corvel::Thread::TWriteGuard tWriteGuard(tGuard.GetLock(), tGuard.IsLocked());
    // While the read hold was given up, live view may have stopped.
    if (!m_bPlaying) {
        return;
    }
    IDecodeCreator* ptCreator = PirlaGetDecodeCreator(pKind, 1);
    if (ptCreator == nullptr) {
        return;
    }
    // Another thread may have created a decoder while the hold was exchanged; it is replaced.
    ReleaseDecoder();
    SetDecoder(ptCreator->CreateDecoder(-1));
    if (m_ptDecodeVideo != nullptr) {
        // A bare 4-byte "HEAD" carries no header data and is passed with length 0; a 40-byte head
        // keeps its length of 40.
        m_ptDecodeVideo->InputHead("REAL", pData, IsHeadPacket(pData, uLength) ? 0 : uLength);
    }
}
