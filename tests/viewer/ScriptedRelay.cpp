// SPDX-License-Identifier: Apache-2.0
#include "tests/viewer/ScriptedRelay.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>

#include "proto/command/NetMsgHead.h"
#include "proto/media/MediaFormat.h"

using namespace Kavra::Proto;
using TervoTest::TReceived;
using TervoTest::TTestPeer;

namespace ViewerTest {

namespace {

// Plays the server side of the protocol on loopback: it accepts clients, answers their logins with
// a device list and streams a looping test video to the channels they open. Start encodes the
// video before any thread runs, and the threads then only read it, without a lock. Each connection
// has one TSession shared by two threads: Serve handles requests and StreamLoop sends frames. An
// opened channel passes from Serve to StreamLoop through vecPending and joins vecOpen at a key
// frame.
const int kFrameMs = 40;  // 25 frames/s
const int kStreamFrames = 25;

// Reads a fixed-width field that may fill its width without a terminating zero; strnlen stops at
// uMax then. A field that would run past the payload reads as empty.
std::string Text(const std::vector<uint8_t>& vecHead, size_t uOffset, size_t uMax)
{
    if (vecHead.size() < uOffset + uMax) {
        return "";
    }
    const char* sz = reinterpret_cast<const char*>(vecHead.data() + uOffset);
    return std::string(sz, strnlen(sz, uMax));
}

}  // namespace

// Owned jointly by the session list and the two thread lambdas, so the peer outlives both threads.
// tLock guards the two channel lists; bEnded is atomic because it is read without that lock.
struct CScriptedRelay::TSession {
    explicit TSession(std::unique_ptr<TTestPeer> ptr) : ptrPeer(std::move(ptr)) {}
    std::unique_ptr<TTestPeer> ptrPeer;
    std::mutex tLock;
    std::vector<uint32_t> vecOpen;     // channels streaming
    std::vector<uint32_t> vecPending;  // opened channels, which start at the next key frame
    std::atomic<bool> bEnded{false};
};

CScriptedRelay::CScriptedRelay(std::string strPassword, std::vector<TListedChannel> vecChannels)
    : m_strPassword(std::move(strPassword)),
      m_vecChannels(std::move(vecChannels)),
      m_bStop(false),
      m_iLogins(0),
      m_iOpens(0),
      m_iCloses(0)
{
}

// The accept thread is joined first, so m_vecThreads can't grow while the loop below walks it.
// DropClients then wakes session threads that are waiting on their sockets.
CScriptedRelay::~CScriptedRelay()
{
    m_bStop = true;
    if (m_tAccept.joinable()) {
        m_tAccept.join();
    }
    DropClients();
    for (std::thread& t : m_vecThreads) {
        t.join();
    }
}

bool CScriptedRelay::Start(std::string* pstrWhy)
{
    PirlaTest::TVideoParams tParams;
    tParams.iWidth = kWidth;
    tParams.iHeight = kHeight;
    tParams.iFrames = kStreamFrames;
    // Key frames fall at indexes 0, 5, 10, 15 and 20, so an opened channel waits about 200 ms at
    // most before it joins.
    tParams.iGop = 5;  // a key frame every 5 frames, one at the start of each loop
    m_tStream = PirlaTest::EncodeVideo(tParams);
    if (m_tStream.vecPackets.empty()) {
        *pstrWhy = "no H.264 encoder in this FFmpeg (" + m_tStream.strEncoder + ")";
        return false;
    }
    m_ptrListener.reset(new TervoTest::TTestListener());
    if (!m_ptrListener->Ok()) {
        *pstrWhy = "no loopback port to listen on";
        return false;
    }
    // Started last, because the accept thread uses the listener and its sessions use the encoded
    // stream.
    m_tAccept = std::thread([this] { AcceptLoop(); });
    return true;
}

// Ends the current connections but not the relay: the accept loop goes on, so a client can connect
// again. The descriptor is shut down and not closed here, as the session's threads may still be
// using it.
void CScriptedRelay::DropClients()
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    for (const std::shared_ptr<TSession>& ptr : m_vecSessions) {
        if (!ptr->bEnded) {
            ::shutdown(ptr->ptrPeer->Fd(), SHUT_RDWR);  // its thread sees the end and closes
        }
    }
}

std::vector<int> CScriptedRelay::StreamFlags()
{
    // The copy is made under the lock because Serve threads append to this list.
    std::lock_guard<std::mutex> tGuard(m_tLock);
    return m_vecStreamFlags;
}

void CScriptedRelay::AcceptLoop()
{
    while (!m_bStop) {
        // Accept can return without a peer, which gives the loop its chance to look at m_bStop.
        std::unique_ptr<TTestPeer> ptrPeer = m_ptrListener->Accept(100);
        if (!ptrPeer) {
            continue;
        }
        std::shared_ptr<TSession> ptrSession = std::make_shared<TSession>(std::move(ptrPeer));
        std::lock_guard<std::mutex> tGuard(m_tLock);
        // Listed before its threads start, so DropClients can reach the session from its first
        // moment.
        m_vecSessions.push_back(ptrSession);
        m_vecThreads.emplace_back([this, ptrSession] { Serve(ptrSession); });
        m_vecThreads.emplace_back([this, ptrSession] { StreamLoop(ptrSession); });
    }
}

// Writes one Dvr element per channel, so two channels of DVR 1 give two elements with the same
// EncoderID. Captions and ids go in unescaped and must be plain text for XML.
std::string CScriptedRelay::DeviceList() const
{
    std::string strXml = "<DvrList>";
    for (const TListedChannel& tChannel : m_vecChannels) {
        strXml += "<Dvr Mobile=\"1\" EncoderID=\"" + std::to_string(tChannel.uDvr) + "\" DeviceID=\"" +
                  tChannel.szDvrId + "\"><Channel><Item Value=\"" + std::to_string(tChannel.uNumber) +
                  "\" SM=\"1\" Caption=\"" + tChannel.szCaption + "\"/></Channel></Dvr>";
    }
    return strXml + "</DvrList>";
}

// Builds a zeroed head with the mark, the challenge answer and the result, followed by the body.
// Login passes the challenge from the request and a result of 0 or 1; open passes 0 for both.
std::vector<uint8_t> CScriptedRelay::Reply(uint32_t uChallenge, int32_t iResult, const std::string& strBody) const
{
    std::vector<uint8_t> vec(kNetMsgHeadSize + strBody.size(), 0);
    StoreLE32(&vec[kHeadMarkOffset], kHeadMark);
    StoreLE32(&vec[kChallengeOffset], ChallengeAnswer(uChallenge, kDefaultChallengeKey));
    StoreLE32(&vec[kResultOffset], static_cast<uint32_t>(iResult));
    memcpy(vec.data() + kNetMsgHeadSize, strBody.data(), strBody.size());
    return vec;
}

void CScriptedRelay::Serve(const std::shared_ptr<TSession>& ptrSession)
{
    TTestPeer& tPeer = *ptrSession->ptrPeer;
    if (tPeer.Handshake(1000)) {
        tPeer.StartHeartbeats(1000);
        for (;;) {
            TReceived tMsg;
            // Buffered frames are taken first because poll sees only the socket; a frame already
            // read into the peer's buffer would otherwise lie there until more bytes came.
            if (!tPeer.ReadFrame(&tMsg, 0, true)) {  // nothing complete buffered: wait for bytes
                pollfd tPoll = {tPeer.Fd(), POLLIN, 0};
                if (m_bStop || (::poll(&tPoll, 1, 100) > 0 && !tPeer.ReadFrame(&tMsg, 2000, true))) {
                    break;  // closed, broken, or the relay stops
                }
                // Nothing arrived within the 100 ms, so tMsg is still empty and the loop goes
                // round to check m_bStop. Otherwise the second ReadFrame has filled tMsg and it is
                // handled below.
                if (tPoll.revents == 0) {
                    continue;
                }
            }
            // Other frame types and payloads shorter than the head are dropped; the challenge is
            // read at a fixed offset and relies on this length.
            if (tMsg.tHead.byType != Kavra::Proto::Wire::FRAME_MESSAGE || tMsg.vPayload.size() < kNetMsgHeadSize) {
                continue;
            }
            const uint32_t uChannel = tMsg.tHead.uParam;
            if (tMsg.tHead.uCode == kCodeLogi) {
                const bool bOk = Text(tMsg.vPayload, kPasswordOffset, kPasswordSize) == m_strPassword;
                const std::vector<uint8_t> vec =
                    Reply(LoadLE32(&tMsg.vPayload[kChallengeOffset]), bOk ? 0 : 1, bOk ? DeviceList() : std::string());
                m_iLogins += bOk ? 1 : 0;
                tPeer.SendMessage(kClassMsg, kCodeLogi, 0, 0, vec.data(),
                                  static_cast<uint32_t>(vec.size()));
            } else if (tMsg.tHead.uCode == kCodeOpen) {
                const std::vector<uint8_t> vec = Reply(0, 0, "");
                // The reply goes out before the channel is queued, so the client has it before the
                // channel's "HEAD" and first frame.
                tPeer.SendMessage(kClassMsg, kCodeOpen, uChannel, 0, vec.data(),
                                  static_cast<uint32_t>(vec.size()));
                {
                    // This lock is released before the session's own is taken, so the two are
                    // never held together here. The flag is also stored before m_iOpens rises, so
                    // it is there for whoever sees the new count.
                    std::lock_guard<std::mutex> tGuard(m_tLock);
                    m_vecStreamFlags.push_back(tMsg.vPayload[kSubTypeOffset]);  // the stream flag
                }
                ++m_iOpens;
                std::lock_guard<std::mutex> tGuard(ptrSession->tLock);
                ptrSession->vecPending.push_back(uChannel);
            } else if (tMsg.tHead.uCode == kCodeClos) {
                ++m_iCloses;
                std::lock_guard<std::mutex> tGuard(ptrSession->tLock);
                // The channel may be streaming or still waiting for its key frame, so both lists
                // are searched. At most one entry leaves each. A frame whose channel list
                // StreamLoop has already copied can still go out after this.
                for (std::vector<uint32_t>* pvec : {&ptrSession->vecOpen, &ptrSession->vecPending}) {
                    for (size_t i = 0; i < pvec->size(); ++i) {
                        if ((*pvec)[i] == uChannel) {
                            pvec->erase(pvec->begin() + static_cast<ptrdiff_t>(i));
                            break;
                        }
                    }
                }
            }
        }
    }
    // Also reached when the handshake fails; StreamLoop has been running since the accept and ends
    // on this flag.
    ptrSession->bEnded = true;
    tPeer.StopHeartbeats();
}

void CScriptedRelay::StreamLoop(const std::shared_ptr<TSession>& ptrSession)
{
    using namespace Kavra::Proto::Media;
    const uint32_t uKind = kStreamKind;
    uint32_t uFrame = 0;
    auto tNext = std::chrono::steady_clock::now();
    while (!ptrSession->bEnded && !m_bStop) {
        // Each due time is counted from the last one and not from now, so delays don't add up and
        // a late round is caught up.
        tNext += std::chrono::milliseconds(kFrameMs);
        std::this_thread::sleep_until(tNext);
        // The stream loops; sequence numbers and times go on across the loops.
        const size_t uIndex = uFrame % m_tStream.vecPackets.size();
        const std::vector<uint8_t>& vecPacket = m_tStream.vecPackets[uIndex];
        TFrameHeader tHeader;
        std::vector<uint8_t> vecFrame;
        if (ParseFrameHeader(vecPacket.data(), vecPacket.size(), &tHeader) != MEDIA_OK) {
            continue;
        }
        // Frame 30 reuses packet 5 but carries sequence 30 and time 30 * 40 * 1000 = 1200000
        // microseconds. The count starts with the connection, so a channel opened later doesn't
        // begin at 0. The cast keeps the product from wrapping at 32 bits, which would happen
        // after about 71 minutes.
        tHeader.uSequence = uFrame;
        tHeader.uTimestamp = static_cast<uint64_t>(uFrame) * kFrameMs * 1000;
        BuildFramePacket(tHeader, vecPacket.data() + kFrameHeaderSize, tHeader.uPayloadLen, &vecFrame);
        ++uFrame;
        std::vector<uint32_t> vecOpen, vecHead;
        {
            // Opened channels join at a key frame, after their "HEAD".
            std::lock_guard<std::mutex> tGuard(ptrSession->tLock);
            if (m_tStream.vecTags[uIndex] == kTagIFrame) {
                // The swap empties the pending list and leaves in vecHead just the channels that
                // join now. Between key frames vecHead stays empty and no "HEAD" is sent.
                vecHead.swap(ptrSession->vecPending);
                ptrSession->vecOpen.insert(ptrSession->vecOpen.end(), vecHead.begin(), vecHead.end());
            }
            // Sending works from a copy, so a slow client doesn't keep Serve waiting for the lock.
            vecOpen = ptrSession->vecOpen;
        }
        TTestPeer& tPeer = *ptrSession->ptrPeer;
        for (uint32_t uChannel : vecHead) {
            tPeer.SendMessage(kClassData, kTagHead, uChannel, uKind, m_tStream.vecHead.data(),
                              static_cast<uint32_t>(m_tStream.vecHead.size()));
        }
        // Channels that have just joined are in this list too, so the key frame follows their
        // "HEAD" in the same round.
        for (uint32_t uChannel : vecOpen) {
            tPeer.SendMessage(kClassData, m_tStream.vecTags[uIndex], uChannel, uKind, vecFrame.data(),
                              static_cast<uint32_t>(vecFrame.size()));
        }
    }
}

}  // namespace ViewerTest
