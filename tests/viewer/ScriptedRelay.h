/* SPDX-License-Identifier: Apache-2.0 */
// A stand-in relay server for the viewer's tests, on loopback: accepts
// logins with one password, sends a fixed device list, and streams an H.264
// test pattern (four coloured quadrants) at 25 frames/s to every channel that
// a client opens, until the client closes it.
#ifndef KAVRA_TESTS_VIEWER_SCRIPTEDRELAY_H
#define KAVRA_TESTS_VIEWER_SCRIPTEDRELAY_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPeer.h"
#include "tests/support/TestStreams.h"

namespace ViewerTest {

struct TListedChannel {
    uint32_t uDvr;      // the DVR's device number ("EncoderID")
    uint32_t uNumber;   // the channel within it ("Value")
    const char* szCaption;
    const char* szDvrId;
    uint32_t Code() const { return uDvr << 8 | uNumber; }
};

class CScriptedRelay {
public:
    CScriptedRelay(std::string strPassword, std::vector<TListedChannel> vecChannels);
    ~CScriptedRelay();
    CScriptedRelay(const CScriptedRelay&) = delete;
    CScriptedRelay& operator=(const CScriptedRelay&) = delete;

    // Encodes the stream and starts listening. False, with the reason, when
    // FFmpeg has no H.264 encoder or no port is free.
    bool Start(std::string* pstrWhy);
    uint16_t Port() const { return m_ptrListener->Port(); }
    // Ends every client connection at once, as a relay that restarts would;
    // the listener stays, so clients come back.
    void DropClients();

    int Logins() const { return m_iLogins.load(); }   // accepted logins
    int Opens() const { return m_iOpens.load(); }
    int Closes() const { return m_iCloses.load(); }
    // Stream flags (0 main, 1 sub) of the open requests so far, in order.
    std::vector<int> StreamFlags();
    const PirlaTest::TStream& Stream() const { return m_tStream; }
    static const int kWidth = 320;
    static const int kHeight = 240;

private:
    struct TSession;
    void AcceptLoop();
    void Serve(const std::shared_ptr<TSession>& ptrSession);
    void StreamLoop(const std::shared_ptr<TSession>& ptrSession);
    std::vector<uint8_t> Reply(uint32_t uChallenge, int32_t iResult, const std::string& strBody) const;
    std::string DeviceList() const;

    const std::string m_strPassword;
    const std::vector<TListedChannel> m_vecChannels;
    PirlaTest::TStream m_tStream;
    std::unique_ptr<TervoTest::TTestListener> m_ptrListener;
    std::atomic<bool> m_bStop;
    std::atomic<int> m_iLogins, m_iOpens, m_iCloses;
    std::mutex m_tLock;
    std::vector<std::shared_ptr<TSession>> m_vecSessions;
    std::vector<int> m_vecStreamFlags;
    std::vector<std::thread> m_vecThreads;
    std::thread m_tAccept;
};

}  // namespace ViewerTest

#endif
