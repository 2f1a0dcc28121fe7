// SPDX-License-Identifier: Apache-2.0
// The transport against loopback servers of the test's own making.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestPeer.h"
#include "tervo/src/Transport.h"

using namespace Tervo;
using namespace TervoTest;

namespace {

// These four-character tags mark test traffic: the codes go out with messages and data packets and
// are compared on arrival, so a swapped code and parameter shows up.
const uint32_t kCodeLogi = TERVO_FOURCC('L', 'O', 'G', 'I');
const uint32_t kCodeIFrame = TERVO_FOURCC('I', '_', 'F', 'R');
// A class that is neither TERVO_CLASS_MSG nor TERVO_CLASS_DATA, so a frame carrying it fits
// neither the receive queue nor the data callback and must be counted as an unknown class.
const uint32_t kClassOther = TERVO_FOURCC('X', 'Y', 'Z', 'W');

void SleepMs(int iMs) { std::this_thread::sleep_for(std::chrono::milliseconds(iMs)); }

// Polls a condition until it holds or the wait ends.
template <typename F>
bool Eventually(F fnCondition, int iTimeoutMs = kWaitMs)
{
    // The deadline is on the steady clock, so a change of the system time cannot shorten or
    // stretch the wait. The condition runs at least once and then about every 5 ms. Several
    // callers pass conditions with side effects, such as draining the queue or sending, so those
    // must bear being repeated.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnCondition()) {
        // Checked only after the condition came out false, so a condition that holds on a late
        // last poll still counts as success.
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        SleepMs(5);
    }
    return true;
}

// Every data callback, recorded.
struct TDataRecord {
    // The field order matters: OnData fills the record by position in a braced list, so moving a
    // field here silently puts values of the same type in the wrong place.
    NET_HANDLE hNet;
    // Receives the fourth argument of the peer's SendMessage. A packet sent with 7 there is
    // expected to show 7 here.
    uint32_t uStream;
    uint32_t uParam;
    // Receives the message code of the frame, for example kCodeIFrame, not a running number. The
    // running number the tests use travels in uParam.
    uint32_t uFrame;
    uint32_t uReserved;
    std::vector<uint8_t> vData;
};

// Collects what the transport hands to its data callback. The callback is a static function that
// finds its object through the context pointer, so the object must live as long as the transport
// may call. The counters are atomic and the record list is locked, which lets the test thread look
// at them while packets are still coming in.
class TDataLog {
public:
    static int OnData(NET_HANDLE hNet, const uint32_t* puStream, const uint32_t* puParam, const uint32_t* puFrame,
                      uint32_t uReserved, const unsigned char* pbyData, uint32_t uLen, void* pContext)
    {
        TDataLog* ptSelf = static_cast<TDataLog*>(pContext);
        // A call that enters after the test has set m_bStopped is counted apart, which lets the
        // test prove that no callback begins once Stop has returned.
        if (ptSelf->m_bStopped.load()) {
            ptSelf->m_iAfterStop.fetch_add(1);
        }
        ptSelf->m_uCalls.fetch_add(1);
        if (ptSelf->m_bKeep) {
            std::lock_guard<std::mutex> tGuard(ptSelf->m_tLock);
            // The payload is copied into the record, so a test can compare it after the callback
            // has returned and whatever becomes of pbyData then.
            ptSelf->m_vRecords.push_back(
                TDataRecord{hNet, *puStream, *puParam, *puFrame, uReserved, std::vector<uint8_t>(pbyData, pbyData + uLen)});
        }
        return 0;
    }
    // Returns a copy made under the lock, so the caller can walk it while further packets are
    // being recorded.
    std::vector<TDataRecord> Records()
    {
        std::lock_guard<std::mutex> tGuard(m_tLock);
        return m_vRecords;
    }
    // A plain bool, not an atomic, so set it before traffic starts, as the Stop test does before
    // its first connection. When false, packets are counted but not stored, which keeps a flood
    // from filling memory.
    bool m_bKeep = true;
    std::atomic<uint64_t> m_uCalls{0};
    // Set by the test after Stop has returned, never before it. Set earlier, it would count calls
    // that are still allowed.
    std::atomic<bool> m_bStopped{false};
    std::atomic<int> m_iAfterStop{0};

private:
    std::mutex m_tLock;
    std::vector<TDataRecord> m_vRecords;
};

// One message as Recv delivered it. There is no class field because Recv does not report one.
struct TMsg {
    NET_HANDLE hNet;
    uint32_t uCode;
    uint32_t uParam;
    std::vector<uint8_t> vData;
};

// Fixture for one transport whose window events go to m_tSink and whose data packets go to
// m_tData. A test calls Make first, since the other helpers use m_ptTervo without checking it.
// Then it brings connections up with ConnectUp or plays the server by hand, and judges the outcome
// from events, statistics and drained messages.
class TransportTest : public ::testing::Test {
protected:
    // Short delays so that tests with several reconnects finish quickly. With a wait between half
    // the ceiling and the ceiling, 50 ms doubling up to 400 ms gives 25-50, 50-100, 100-200 and
    // then 200-400 ms. Tests that need a longer delay to tell two schedules apart raise
    // uBackoffMaxMs themselves.
    static TTervoOptions FastOptions()
    {
        TTervoOptions tOptions;
        tOptions.uIoThreads = 2;
        tOptions.uBackoffInitialMs = 50;
        tOptions.uBackoffMaxMs = 400;
        return tOptions;
    }

    // The sink and the callback are in place before Start, so that nothing the transport does from
    // its first moment goes unrecorded. Options are fixed here, since they are passed to the
    // constructor; a test that needs others changes its copy before the call.
    void Make(const TTervoOptions& tOptions = FastOptions())
    {
        m_ptTervo.reset(new CTervoTransport(tOptions));
        m_ptTervo->SetNotifyWnd(&m_tSink);
        m_ptTervo->SetDataCallBack(TERVO_CLASS_DATA, &TDataLog::OnData, &m_tData);
        ASSERT_EQ(TERVO_OK, m_ptTervo->Start());
    }

    // Connects to the listener, accepts and answers the HELLO; waits for 1125.
    NET_HANDLE ConnectUp(TTestListener& tListener, std::unique_ptr<TTestPeer>* pptPeer, uint32_t uHeartbeatMs = 1000,
                         uint32_t uMaxPayload = Wire::kDefaultMaxPayload)
    {
        // The checks in this helper are EXPECT, not ASSERT, because a gtest ASSERT needs a
        // function returning void. A caller therefore has to test the peer pointer itself before
        // it uses it.
        const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), 0);
        EXPECT_NE(INVALID_NET_HANDLE, hNet);
        *pptPeer = tListener.Accept();
        EXPECT_TRUE(*pptPeer != nullptr);
        if (*pptPeer == nullptr) {
            return hNet;
        }
        // Read before the handshake is answered. The client cannot report the connection up until
        // then, so waiting for one more than this count catches this connection's event and no
        // earlier one.
        const size_t uUpBefore = m_tSink.Count(WM_TERVO_CONNECTED, hNet);
        EXPECT_TRUE((*pptPeer)->Handshake(uHeartbeatMs, 1, uMaxPayload));
        EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, uUpBefore + 1));
        return hNet;
    }

    // Takes a fresh snapshot on each call. Two values that must belong together should come from
    // one call, as two calls may see different moments.
    TTervoStats Stats()
    {
        TTervoStats tStats;
        m_ptTervo->GetStats(&tStats);
        return tStats;
    }

    // Send takes code and parameter by pointer; this wrapper lets tests pass plain values by
    // pointing at its own arguments. The transport's result is returned untouched, since many
    // tests are about that very code.
    int SendMsg(NET_HANDLE hNet, uint32_t uCode, uint32_t uParam, const void* pData, uint32_t uLen)
    {
        return m_ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, &uParam, pData, uLen);
    }

    // Takes every waiting message into a buffer of 512000 bytes.
    std::vector<TMsg> Drain()
    {
        std::vector<TMsg> vMessages;
        std::vector<uint8_t> vBuf(512000);
        for (;;) {
            TMsg tMsg;
            // The length goes in as the buffer's capacity and comes out as the message's size, so
            // it has to be set again before each Recv. Left at the last message's size, it would
            // make a longer one that follows look too large.
            uint32_t uLen = static_cast<uint32_t>(vBuf.size());
            // An empty queue ends the loop this way, and so does any other result than TERVO_OK.
            // Because the loop goes on until Recv finds nothing, a finished Drain also leaves the
            // queue in the state where the next message is announced again.
            if (m_ptTervo->Recv(&tMsg.hNet, &tMsg.uCode, &tMsg.uParam, vBuf.data(), &uLen) != TERVO_OK) {
                return vMessages;
            }
            tMsg.vData.assign(vBuf.begin(), vBuf.begin() + uLen);
            vMessages.push_back(tMsg);
        }
    }

    // Leaves out WM_TERVO_MESSAGE, so the result is the handle's up and down history alone, in the
    // order of the sink's list. Tests compare that list exactly, and message announcements in it
    // would upset the counts.
    std::vector<TRecordingSink::TEvent> EventsOf(NET_HANDLE hNet)
    {
        std::vector<TRecordingSink::TEvent> vOf;
        for (const auto& tEvent : m_tSink.Events()) {
            if (tEvent.hNet == hNet && tEvent.uMsg != WM_TERVO_MESSAGE) {
                vOf.push_back(tEvent);
            }
        }
        return vOf;
    }

    // Declared before the transport, destroyed after it.
    TRecordingSink m_tSink;
    TDataLog m_tData;
    std::unique_ptr<CTervoTransport> m_ptTervo;
};

}  // namespace

// One Connect call has to survive a server that is not there yet. The test lets several attempts
// fail, then opens a listener on the same port without touching the handle again, and checks both
// the events and the first message that arrives.
TEST_F(TransportTest, ConnectBeforeTheServerListensComesUpWhenItStarts)
{
    const uint16_t wPort = UnusedPort();
    ASSERT_NE(0, wPort);
    Make();
    const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", wPort, 0);
    ASSERT_NE(INVALID_NET_HANDLE, hNet);

    // The first refused attempt is reported once; the retries stay quiet.
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
    // Waiting for three failures proves that retries really took place. Only then does a count of
    // one DISCONNECTED event show that the repeated failures stayed quiet.
    ASSERT_TRUE(Eventually([&]() { return Stats().uAttemptsFailed >= 3; }));
    EXPECT_EQ(1u, m_tSink.Count(WM_TERVO_DISCONNECTED, hNet));
    EXPECT_EQ(0u, m_tSink.Count(WM_TERVO_CONNECTED, hNet));
    // Nothing is queued for a connection that is not up.
    EXPECT_EQ(TERVO_E_NOT_CONNECTED, SendMsg(hNet, kCodeLogi, 1, "early", 5));

    TTestListener tListener(wPort);
    ASSERT_TRUE(tListener.Ok());
    std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr);
    ASSERT_TRUE(ptPeer->Handshake());
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet));

    // The parameter 2 and the text differ from those of the refused message, so the first frame
    // the peer reads tells which of the two was sent.
    ASSERT_EQ(TERVO_OK, SendMsg(hNet, kCodeLogi, 2, "login", 5));
    TReceived tFrame;
    ASSERT_TRUE(ptPeer->ReadMessage(&tFrame));
    EXPECT_EQ(TERVO_CLASS_MSG, tFrame.tHead.uClass);
    EXPECT_EQ(kCodeLogi, tFrame.tHead.uCode);
    EXPECT_EQ(2u, tFrame.tHead.uParam);
    EXPECT_EQ(std::string("login"), std::string(tFrame.vPayload.begin(), tFrame.vPayload.end()))
        << "the refused early message must not arrive first";
    EXPECT_EQ(1u, m_tSink.Count(WM_TERVO_DISCONNECTED, hNet));
}

TEST_F(TransportTest, RefusingAddressIsRetriedSoonButAtMostFourTimesASecond)
{
    // The default schedule. A dead address is tried every 250-375 ms, never
    // on the growing back-off (which would make at most 7 attempts in 4 s).
    TTervoOptions tOptions;
    tOptions.uIoThreads = 2;
    Make(tOptions);
    const uint16_t wPort = UnusedPort();
    ASSERT_NE(0, wPort);
    const auto tStart = std::chrono::steady_clock::now();
    const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", wPort, 0);
    ASSERT_NE(INVALID_NET_HANDLE, hNet);
    // Sleeping until a point measured from before Connect keeps the window at 4 s, however long
    // the calls in between took.
    std::this_thread::sleep_until(tStart + std::chrono::milliseconds(4000));
    const uint64_t uAttempts = Stats().uAttemptsFailed;
    m_ptTervo->Close(hNet);
    // The first at once, then one every 250-375 ms: 11 to 17 in 4 s.
    EXPECT_GE(uAttempts, 9u);
    // The upper bound is exact: one attempt at once and at most 4000 / 250 = 16 after it make 17.
    // The lower bound has slack, as 375 ms delays would still give 11, yet 9 stays above the 7
    // that a growing back-off could reach.
    EXPECT_LE(uAttempts, 17u) << "at most 4 attempts a second";
    EXPECT_EQ(1u, m_tSink.Count(WM_TERVO_DISCONNECTED, hNet)) << "reported once, on the first failure";
}

TEST_F(TransportTest, ServerRestartReportsLostThenUpOnTheSameHandle)
{
    Make();
    std::unique_ptr<TTestListener> ptListener(new TTestListener());
    const uint16_t wPort = ptListener->Port();
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(*ptListener, &ptPeer);

    // Both the connection and the listener go away. With the listener left open, the retries would
    // be accepted by the system instead of refused, and this would not look like a server that is
    // down.
    ptPeer->Close();
    ptListener.reset();
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
    EXPECT_EQ(TERVO_E_NOT_CONNECTED, SendMsg(hNet, kCodeLogi, 0, nullptr, 0));
    SleepMs(300);  // a few refused retries

    ptListener.reset(new TTestListener(wPort));
    ASSERT_TRUE(ptListener->Ok());
    ptPeer = ptListener->Accept();
    ASSERT_TRUE(ptPeer != nullptr);
    ASSERT_TRUE(ptPeer->Handshake());
    // The second CONNECTED event is awaited, as the first one came from ConnectUp.
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, 2));

    const auto vEvents = EventsOf(hNet);
    // Exactly three events: the refused retries during the 300 ms pause must not add a
    // DISCONNECTED of their own.
    ASSERT_EQ(3u, vEvents.size());
    EXPECT_EQ(static_cast<uint32_t>(WM_TERVO_CONNECTED), vEvents[0].uMsg);
    EXPECT_EQ(static_cast<uint32_t>(WM_TERVO_DISCONNECTED), vEvents[1].uMsg);
    EXPECT_EQ(static_cast<uint32_t>(WM_TERVO_CONNECTED), vEvents[2].uMsg);
    ASSERT_EQ(TERVO_OK, SendMsg(hNet, kCodeLogi, 9, nullptr, 0));
    TReceived tFrame;
    ASSERT_TRUE(ptPeer->ReadMessage(&tFrame));
    EXPECT_EQ(9u, tFrame.tHead.uParam);
}

// Runs traffic in both directions on eight connections at once: 300 queue messages and 300 data
// packets per connection from the server, and 300 messages per connection from the client. Order
// is checked within a connection and within a path only; nothing is assumed about the order
// between connections or between the queue and the callback.
TEST_F(TransportTest, MessagesKeepTheirOrderOnEveryConnection)
{
    const int kConnections = 8;
    const uint32_t kCount = 300;
    Make();
    TTestListener tListener;
    std::vector<std::unique_ptr<TTestPeer>> vPeers(kConnections);
    std::vector<NET_HANDLE> vHandles(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        // Connections are brought up one after another on the shared listener. That is what pairs
        // peer i with handle i; started together, they could be accepted in another order.
        vHandles[i] = ConnectUp(tListener, &vPeers[i]);
        ASSERT_TRUE(vPeers[i] != nullptr);
    }
    // Server to client, every connection at once: "MSG_" to the queue and
    // "DATA" to the callback, interleaved.
    std::vector<std::thread> vThreads;
    for (int i = 0; i < kConnections; ++i) {
        vThreads.emplace_back([&, i]() {
            for (uint32_t uSeq = 0; uSeq < kCount; ++uSeq) {
                // The body names its connection and its sequence number, so the receiving side can
                // check that the reported handle and parameter belong to the same message.
                const uint32_t auBody[2] = {static_cast<uint32_t>(i), uSeq};
                vPeers[i]->SendMessage(TERVO_CLASS_MSG, kCodeLogi, uSeq, 0, auBody, sizeof(auBody));
                vPeers[i]->SendMessage(TERVO_CLASS_DATA, kCodeIFrame, uSeq, 3, auBody, sizeof(auBody));
            }
        });
    }
    // Client to server on every connection.
    for (uint32_t uSeq = 0; uSeq < kCount; ++uSeq) {
        for (int i = 0; i < kConnections; ++i) {
            ASSERT_EQ(TERVO_OK, SendMsg(vHandles[i], kCodeLogi, uSeq, &uSeq, sizeof(uSeq)));
        }
    }
    for (auto& tThread : vThreads) {
        tThread.join();
    }
    for (int i = 0; i < kConnections; ++i) {
        for (uint32_t uSeq = 0; uSeq < kCount; ++uSeq) {
            TReceived tFrame;
            ASSERT_TRUE(vPeers[i]->ReadMessage(&tFrame));
            ASSERT_EQ(uSeq, tFrame.tHead.uParam) << "connection " << i;
        }
    }

    std::vector<TMsg> vMessages;
    // Draining inside the condition keeps room in the receive queue while messages still arrive.
    // The pieces are appended in order to vMessages, so the order check below sees one continuous
    // list.
    ASSERT_TRUE(Eventually([&]() {
        for (TMsg& tMsg : Drain()) {
            vMessages.push_back(tMsg);
        }
        return vMessages.size() >= kConnections * kCount && m_tData.m_uCalls.load() >= kConnections * kCount;
    }));
    EXPECT_EQ(kConnections * kCount, vMessages.size());
    std::map<NET_HANDLE, uint32_t> mapNext;
    for (const TMsg& tMsg : vMessages) {
        ASSERT_EQ(8u, tMsg.vData.size());
        uint32_t auBody[2];
        memcpy(auBody, tMsg.vData.data(), sizeof(auBody));
        const NET_HANDLE hExpected = vHandles[auBody[0]];
        ASSERT_EQ(hExpected, tMsg.hNet);
        // A handle not seen before starts at 0 in the map. The counter then moves on by one per
        // message, so a gap, a repeat or a swap fails at the first message concerned.
        ASSERT_EQ(mapNext[tMsg.hNet]++, tMsg.uParam);
        ASSERT_EQ(tMsg.uParam, auBody[1]);
    }
    std::map<NET_HANDLE, uint32_t> mapNextData;
    for (const TDataRecord& tRecord : m_tData.Records()) {
        ASSERT_EQ(mapNextData[tRecord.hNet]++, tRecord.uParam);
    }
    // The order checks alone would pass for a connection that delivered too little, so the final
    // counters are compared with the full 300.
    for (NET_HANDLE hNet : vHandles) {
        EXPECT_EQ(kCount, mapNext[hNet]);
        EXPECT_EQ(kCount, mapNextData[hNet]);
    }
}

// Eight threads send on one handle while the peer reads. The size and fill byte of a message
// follow from its thread and sequence number, so the reader can work out what should arrive and
// would notice bytes of one message inside another.
TEST_F(TransportTest, SendsFromManyThreadsInterleaveOnlyAtMessageBoundaries)
{
    const int kThreads = 8;
    const uint32_t kPerThread = 300;
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    // The peer beats as a server does: on a slow machine the traffic below
    // outlasts the heartbeats that a silent peer is given.
    ptPeer->StartHeartbeats(200);

    std::atomic<int> iFailures{0};
    std::vector<std::thread> vThreads;
    for (int t = 0; t < kThreads; ++t) {
        vThreads.emplace_back([&, t]() {
            std::vector<uint8_t> vBody;
            for (uint32_t uSeq = 0; uSeq < kPerThread; ++uSeq) {
                // Sizes from a few bytes to 20 KB; every byte tells whose it is.
                vBody.assign(1 + (uSeq * 7919u + static_cast<uint32_t>(t) * 104729u) % 20000u,
                             static_cast<uint8_t>(t * 31 + uSeq));
                // The thread number sits in the top 8 bits and the sequence number in the lower
                // 24, so thread 2 with sequence 5 sends 0x02000005. The reader takes them apart
                // with the same shift and mask.
                const uint32_t uParam = (static_cast<uint32_t>(t) << 24) | uSeq;
                int iResult;
                // A full queue is normal here, as the senders outrun the reader. The same message
                // is offered again until it is taken, so no sequence number is skipped and the
                // reader can insist on strict order per thread.
                while ((iResult = SendMsg(hNet, kCodeLogi, uParam, vBody.data(), static_cast<uint32_t>(vBody.size()))) ==
                       TERVO_E_QUEUE_FULL) {
                    std::this_thread::yield();
                }
                // Other errors are counted, and the thread goes on to its next message instead of
                // retrying. This is what lets the threads finish once the handle has been closed.
                if (iResult != TERVO_OK) {
                    iFailures.fetch_add(1);
                }
            }
        });
    }
    // A failure closes the connection, which ends the senders: the threads
    // are joined whatever happens.
    struct TJoin {
        CTervoTransport& tTervo;
        NET_HANDLE hNet;
        std::vector<std::thread>& vThreads;
        void Join()
        {
            // After a failed ASSERT nobody reads from the peer any more, and a sender could retry
            // against a full queue without end. Closing the handle turns its result into an error
            // that leaves the retry loop.
            if (::testing::Test::HasFatalFailure()) {
                tTervo.Close(hNet);
            }
            // Join can run twice, once by the explicit call and once from the destructor. The
            // joinable check makes the second run do nothing.
            for (auto& tThread : vThreads) {
                if (tThread.joinable()) {
                    tThread.join();
                }
            }
        }
        // Covers the early return of a failed ASSERT. Destroying a std::thread that is still
        // joinable ends the program, and this object is declared after the threads and so is
        // destroyed before them.
        ~TJoin() { Join(); }
    } tJoin{*m_ptTervo, hNet, vThreads};
    std::vector<uint32_t> vNext(kThreads, 0);
    for (uint32_t i = 0; i < kThreads * kPerThread; ++i) {
        TReceived tFrame;
        ASSERT_TRUE(ptPeer->ReadMessage(&tFrame)) << "message " << i;
        const uint32_t uThread = tFrame.tHead.uParam >> 24;
        const uint32_t uSeq = tFrame.tHead.uParam & 0xFFFFFFu;
        // Checked before the value is used as an index into vNext.
        ASSERT_LT(uThread, static_cast<uint32_t>(kThreads));
        ASSERT_EQ(vNext[uThread]++, uSeq);
        // The sender's formula again. Thread 0 with sequence 0 sends 1 byte; thread 1 with
        // sequence 0 gives 1 + 104729 % 20000 = 4730 bytes. The largest sum in this test is about
        // 3.1 million, so the 32-bit arithmetic does not wrap.
        const uint32_t uSize = 1 + (uSeq * 7919u + uThread * 104729u) % 20000u;
        ASSERT_EQ(uSize, tFrame.vPayload.size());
        const uint8_t byFill = static_cast<uint8_t>(uThread * 31 + uSeq);
        ASSERT_TRUE(std::all_of(tFrame.vPayload.begin(), tFrame.vPayload.end(),
                                [byFill](uint8_t by) { return by == byFill; }));
    }
    tJoin.Join();
    EXPECT_EQ(0, iFailures.load());
}

// Stop is called while four peers are still flooding the transport, the moment when a late
// callback or event is most likely. After it has returned, both the callback counter and the event
// total must stand still.
TEST_F(TransportTest, StopDuringTrafficEndsEveryEventAndCallback)
{
    Make();
    m_tData.m_bKeep = false;
    TTestListener tListener;
    const int kConnections = 4;
    std::vector<std::unique_ptr<TTestPeer>> vPeers(kConnections);
    std::vector<NET_HANDLE> vHandles(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        vHandles[i] = ConnectUp(tListener, &vPeers[i], 100);
        ASSERT_TRUE(vPeers[i] != nullptr);
    }
    std::atomic<bool> bFlood{true};
    std::vector<std::thread> vThreads;
    for (int i = 0; i < kConnections; ++i) {
        vThreads.emplace_back([&, i]() {
            std::vector<uint8_t> vPacket(1400, 0x5A);
            uint32_t uSeq = 0;
            while (bFlood.load()) {
                if (!vPeers[i]->SendMessage(TERVO_CLASS_DATA, kCodeIFrame, uSeq, 1, vPacket.data(), 1400) ||
                    !vPeers[i]->SendMessage(TERVO_CLASS_MSG, kCodeLogi, uSeq, 0, vPacket.data(), 100)) {
                    break;
                }
                ++uSeq;
            }
        });
    }
    // More than 2000 callbacks show that traffic is in full flow before Stop is called; stopping
    // an idle transport would prove little.
    ASSERT_TRUE(Eventually([&]() { return m_tData.m_uCalls.load() > 2000; }));
    ASSERT_EQ(TERVO_OK, m_ptTervo->Stop());
    m_tData.m_bStopped.store(true);
    // The total is read after Stop has returned, so events raised while it was still working are
    // allowed and later ones are not.
    const size_t uEvents = m_tSink.Total();
    SleepMs(300);
    EXPECT_EQ(0, m_tData.m_iAfterStop.load());
    EXPECT_EQ(uEvents, m_tSink.Total());
    for (auto& ptPeer : vPeers) {
        EXPECT_TRUE(ptPeer->WaitClosed()) << "Stop closes the sockets";
    }
    // A flood thread leaves either through this flag or because its send failed on the closed
    // connection. The flag has to be cleared before the join for those that did not fail.
    bFlood.store(false);
    for (auto& tThread : vThreads) {
        tThread.join();
    }
    // The expected result is TERVO_E_NOT_CONNECTED, not TERVO_E_NO_HANDLE: Stop ends the
    // connections but the handles stay known, which the next test builds on.
    EXPECT_EQ(TERVO_E_NOT_CONNECTED, SendMsg(vHandles[0], kCodeLogi, 0, nullptr, 0));
}

TEST_F(TransportTest, StartAfterStopReconnectsEveryHandle)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_EQ(TERVO_OK, m_ptTervo->Stop());
    EXPECT_TRUE(ptPeer->WaitClosed());
    // Connect on a stopped transport still gives a handle. Its connection is only made once Start
    // is called, together with that of the older handle.
    const NET_HANDLE hLater = m_ptTervo->Connect("127.0.0.1", tListener.Port(), 0);
    ASSERT_NE(INVALID_NET_HANDLE, hLater);

    ASSERT_EQ(TERVO_OK, m_ptTervo->Start());
    // The two connections may arrive in either order. Both get the same handshake, so the test
    // need not know which one belongs to which handle.
    std::unique_ptr<TTestPeer> ptFirst = tListener.Accept();
    std::unique_ptr<TTestPeer> ptSecond = tListener.Accept();
    ASSERT_TRUE(ptFirst != nullptr && ptSecond != nullptr);
    ASSERT_TRUE(ptFirst->Handshake());
    ASSERT_TRUE(ptSecond->Handshake());
    // hNet was already up once before Stop, so its second event is awaited, while hLater has its
    // first.
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, 2));
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hLater, 1));
}

TEST_F(TransportTest, PeerThatBreaksTheFramingIsDroppedAndRetried)
{
    struct TCase {
        const char* szName;
        std::vector<uint8_t> vBytes;
    };
    // Builds a bare header; uLength is only claimed and no payload follows. The client therefore
    // has to reject these cases from the header alone, without waiting for the announced bytes.
    auto Header = [](uint8_t byVersion, uint8_t byType, uint32_t uLength) {
        std::vector<uint8_t> v(Wire::kHeaderSize);
        Wire::TFrameHeader tHead = {byVersion, byType, TERVO_CLASS_MSG, kCodeLogi, 0, 0, uLength};
        Wire::EncodeHeader(tHead, v.data());
        return v;
    };
    // A fixed pattern, starting 7, 138, 13, so the case sends the same bytes on every run.
    std::vector<uint8_t> vGarbage(4096);
    for (size_t i = 0; i < vGarbage.size(); ++i) {
        vGarbage[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    const TCase aCases[] = {
        {"garbage", vGarbage},
        {"2 GiB length", Header(1, Wire::FRAME_MESSAGE, 0x80000000u)},
        {"just over the announced limit", Header(1, Wire::FRAME_MESSAGE, Wire::kDefaultMaxPayload + 1)},
        {"other version", Header(2, Wire::FRAME_MESSAGE, 0)},
        {"second HELLO", Header(1, Wire::FRAME_HELLO, 16)},
        {"heartbeat with a payload", Header(1, Wire::FRAME_HEARTBEAT, 8)},
    };
    Make();
    TTestListener tListener;
    // One handle goes through all the cases. Each round's connection is the retry after the
    // previous round's loss, so event and error counts add up and uRound serves as the expected
    // value for them.
    const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), 0);
    size_t uRound = 0;
    for (const TCase& tCase : aCases) {
        ++uRound;
        std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
        ASSERT_TRUE(ptPeer != nullptr) << tCase.szName;
        ASSERT_TRUE(ptPeer->Handshake()) << tCase.szName;
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, uRound)) << tCase.szName;
        // A good message first: it is delivered, the bad bytes after it are not.
        ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, static_cast<uint32_t>(uRound), 0, "ok", 2));
        ASSERT_TRUE(ptPeer->SendRaw(tCase.vBytes.data(), tCase.vBytes.size()));
        EXPECT_TRUE(ptPeer->WaitClosed()) << tCase.szName;
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet, uRound)) << tCase.szName;
        // Equality with the round number shows that each case was counted once as a protocol
        // error, and that the connection was not dropped for some other reason.
        EXPECT_EQ(uRound, Stats().uProtocolErrors) << tCase.szName;
        // Taken before the next connection comes up (which drops what the
        // ended one left waiting).
        const std::vector<TMsg> vMessages = Drain();
        ASSERT_EQ(1u, vMessages.size()) << tCase.szName;
        EXPECT_EQ(uRound, vMessages[0].uParam) << tCase.szName;
    }
    // And the handle still works with a well-behaved server.
    std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr);
    ASSERT_TRUE(ptPeer->Handshake());
    // The loop ended with six rounds, so this is the seventh time the handle comes up.
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, uRound + 1));
}

// A server that completes the HELLO exchange and then breaks the protocol:
// every connection comes up (1125, and the SDK's login with it) and is lost
// at once. With bBeforeHello it accepts and closes before the HELLO instead.
class TBreakingServer {
public:
    // Keeps a reference to the listener, which must outlive this object. A test that replaces its
    // listener has to destroy the server first.
    explicit TBreakingServer(TTestListener& tListener, bool bBeforeHello = false)
        : m_tListener(tListener), m_bBeforeHello(bBeforeHello)
    {
    }
    // Serves one connection; false when none came within iWaitMs.
    bool ServeOne(int iWaitMs, int iHoldMs = 0)
    {
        std::unique_ptr<TTestPeer> ptPeer = m_tListener.Accept(iWaitMs);
        if (ptPeer == nullptr) {
            return false;
        }
        if (m_bBeforeHello) {
            ptPeer.reset();
            return true;
        }
        // A failed handshake also returns false, so false does not always mean that no connection
        // came.
        if (!ptPeer->Handshake()) {
            return false;
        }
        // The hold comes after the handshake and before the bad bytes, so it sets how long the
        // client sees the connection as up.
        if (iHoldMs > 0) {
            SleepMs(iHoldMs);
        }
        // Exactly one header's length: four letters, and the rest filled with zeros by the
        // initializer.
        const uint8_t abyGarbage[Wire::kHeaderSize] = {'N', 'O', 'P', 'E'};
        ptPeer->SendRaw(abyGarbage, sizeof(abyGarbage));
        // Returning only after the client has closed lets callers take the time right after
        // ServeOne as the moment of the loss.
        EXPECT_TRUE(ptPeer->WaitClosed());
        return true;
    }

private:
    TTestListener& m_tListener;
    const bool m_bBeforeHello;
};

// Counts how many connections a server gets in 3 s if it accepts each one and then breaks it,
// after the HELLO in the first round and before it in the second. The count tells the schedules
// apart without measuring single delays.
TEST_F(TransportTest, ServerThatAcceptsAndBreaksIsRetriedOnTheGrowingSchedule)
{
    TTervoOptions tOptions;  // the default schedule
    tOptions.uIoThreads = 2;
    Make(tOptions);
    for (const bool bBeforeHello : {false, true}) {
        SCOPED_TRACE(bBeforeHello ? "closes before the HELLO" : "breaks the protocol after the HELLO");
        // The statistics cover the whole transport and carry over between the rounds, so the
        // second reading is compared with this one.
        const TTervoStats tBefore = Stats();
        TTestListener tListener;
        TBreakingServer tServer(tListener, bBeforeHello);
        const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), 0);
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
        size_t uServed = 0;
        for (;;) {
            // The accept waits only for what is left of the 3 s, so the loop ends near the
            // deadline even when the next retry is far off.
            const auto tLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
            if (tLeft.count() <= 0 || !tServer.ServeOne(static_cast<int>(tLeft.count()))) {
                break;
            }
            ++uServed;
        }
        // Delays of 100-200, 200-400, 400-800, 800-1600 ms and so on: 4 to 6
        // connections in 3 s. Restarting the back-off after each of them, or
        // taking them for refusals, would make it 9 to 20.
        EXPECT_GE(uServed, 3u);
        // With the longest delays, connections come at 0, 200, 600 and 1400 ms, and the fifth is
        // due only at 3000. The accepted range of 3 to 7 leaves one on either side of the expected
        // 4 to 6, and stays below the 9 of a schedule that does not grow.
        EXPECT_LE(uServed, 7u);
        if (bBeforeHello) {
            EXPECT_EQ(0u, m_tSink.Count(WM_TERVO_CONNECTED, hNet));
        } else {
            EXPECT_EQ(uServed, Stats().uProtocolErrors - tBefore.uProtocolErrors);
            // The last loss may be reported a little after the server saw the socket close, so it
            // is waited for before the CONNECTED events are counted.
            EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet, uServed));
            EXPECT_EQ(uServed, m_tSink.Count(WM_TERVO_CONNECTED, hNet)) << "each connection still reports up and lost";
        }
        // Without this the handle would go on retrying during the next round.
        m_ptTervo->Close(hNet);
    }
}

TEST_F(TransportTest, ConnectionThatStayedUpRestartsTheBackoff)
{
    TTervoOptions tOptions = FastOptions();
    // The ceiling must be able to grow beyond the 400 ms of FastOptions. Starting at 50, five
    // losses use 50, 100, 200, 400 and 800 ms, so the sixth would use 1600 and wait at least 800.
    // That is far enough from the 25 to 50 ms of a restarted schedule to tell them apart.
    tOptions.uBackoffMaxMs = 2000;
    // The last connection is held for 600 ms, which is past this mark, while the five before it
    // are broken right after the handshake.
    tOptions.uHealthyUpMs = 400;
    Make(tOptions);
    TTestListener tListener;
    TBreakingServer tServer(tListener);
    m_ptTervo->Connect("127.0.0.1", tListener.Port(), 0);
    // Five short connections: the next delay's ceiling is 1600 ms.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(tServer.ServeOne(kWaitMs)) << i;
    }
    // One that stays up past the healthy time, then breaks.
    ASSERT_TRUE(tServer.ServeOne(kWaitMs, 600));
    const auto tLost = std::chrono::steady_clock::now();
    // The measured time includes the next connection's handshake and its breaking as well as the
    // delay. The limit of 500 ms leaves room for that and is still below the 800 ms of the
    // schedule without a restart.
    ASSERT_TRUE(tServer.ServeOne(kWaitMs));
    const auto tMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tLost).count();
    // 25 to 50 ms from the start of the schedule; at least 800 ms without it.
    EXPECT_LT(tMs, 500);
}

// Messages that outlive their connection are tried twice: first drained after the loss and before
// the next connection, when they must be there, then left in the queue until the next connection
// is up, when they must be gone.
TEST_F(TransportTest, MessagesOfAnEndedConnectionWaitUntilTheNextComesUpAndNotAfter)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    // What a server says before it closes (a refusal, a goodbye) is still
    // there for Recv after the loss.
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 1, 0, "last", 4));
    ptPeer.reset();
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet, 1));
    std::vector<TMsg> vMessages = Drain();
    ASSERT_EQ(1u, vMessages.size());
    EXPECT_EQ(1u, vMessages[0].uParam);

    // Left waiting when the next connection comes up, they are dropped
    // before its 1125: the session they belong to is over.
    ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr && ptPeer->Handshake());
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, 2));
    // Parameters 2 to 4 mark the old session's messages. They are deliberately not drained, so
    // they are still waiting when the next connection comes up.
    for (uint32_t u = 2; u <= 4; ++u) {
        ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, u, 0, "old", 3));
    }
    ptPeer.reset();
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet, 2));
    ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr && ptPeer->Handshake());
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, 3));
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 5, 0, "new", 3));
    // The queue hands out older messages first, so any survivor with parameter 2 to 4 would land
    // in vMessages ahead of the one with parameter 5.
    ASSERT_TRUE(Eventually([&]() {
        std::vector<TMsg> vMore = Drain();
        vMessages.insert(vMessages.end(), vMore.begin(), vMore.end());
        return vMessages.size() >= 2;
    }));
    // Two in total: the message drained after the first loss, which is still in the list, and the
    // new one.
    ASSERT_EQ(2u, vMessages.size());
    EXPECT_EQ(5u, vMessages[1].uParam) << "the new session's message, without the old one's before it";
}

TEST_F(TransportTest, ServerThatWentAwayInBetweenRestartsTheBackoff)
{
    // A refusal between two broken connections means the server went away
    // (a restart), not that it keeps accepting and breaking: the loss after
    // it waits from the start of the schedule again.
    TTervoOptions tOptions = FastOptions();
    tOptions.uBackoffMaxMs = 2000;
    // Refused attempts follow each other quickly, so the client notices the returning listener
    // soon.
    tOptions.uUnreachedRetryMs = 50;
    Make(tOptions);
    std::unique_ptr<TTestListener> ptListener(new TTestListener());
    const uint16_t wPort = ptListener->Port();
    std::unique_ptr<TBreakingServer> ptServer(new TBreakingServer(*ptListener));
    m_ptTervo->Connect("127.0.0.1", wPort, 0);
    // Five short connections: the next delay's ceiling is 1600 ms.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ptServer->ServeOne(kWaitMs)) << i;
    }
    // The server goes first because it holds a reference to the listener.
    ptServer.reset();
    ptListener.reset();
    const uint64_t uFailed = Stats().uAttemptsFailed;
    // The pending retry may still be waiting out a delay of up to 1600 ms from the five losses,
    // hence the 3 s allowed here. The listener has to stay away until one attempt was refused;
    // otherwise the client would never see that the server was gone.
    ASSERT_TRUE(Eventually([&]() { return Stats().uAttemptsFailed > uFailed; }, 3000)) << "refused meanwhile";
    ptListener.reset(new TTestListener(wPort));
    ASSERT_TRUE(ptListener->Ok());
    ptServer.reset(new TBreakingServer(*ptListener));
    // The loss of this connection, the first after the refusal, is the one whose delay is
    // measured.
    ASSERT_TRUE(ptServer->ServeOne(kWaitMs));
    const auto tLost = std::chrono::steady_clock::now();
    ASSERT_TRUE(ptServer->ServeOne(kWaitMs));
    const auto tMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tLost).count();
    // 25 to 50 ms from the start of the schedule; at least 800 ms without it.
    EXPECT_LT(tMs, 500);
}

// Plays six servers that spoil the handshake in different ways against one handle. The client must
// close the socket in each case, never report the connection up, and report the failure a single
// time over the whole series.
TEST_F(TransportTest, FailedHandshakesNeverReportTheConnectionUp)
{
    TTervoOptions tOptions = FastOptions();
    // Ends the last case, in which the server stays silent and nothing but this timeout can make
    // the client close.
    tOptions.uHandshakeTimeoutMs = 300;
    Make(tOptions);
    TTestListener tListener;
    const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), 0);

    struct TCase {
        const char* szName;
        std::function<void(TTestPeer&)> fnServer;
    };
    const TCase aCases[] = {
        {"server picks version 2",
         [](TTestPeer& tPeer) {
             Wire::THello tHello = {2, 2, Wire::kDefaultMaxPayload, 1000, 0};
             tPeer.SendHello(tHello);
         }},
        {"server offers a range instead of a choice",
         [](TTestPeer& tPeer) {
             // The first two fields are the lowest and highest version. A server's answer has to
             // name one version in both, so 1 and 2 together are refused although the range
             // includes version 1.
             Wire::THello tHello = {1, 2, Wire::kDefaultMaxPayload, 1000, 0};
             tPeer.SendHello(tHello);
         }},
        {"server refuses the version",
         [](TTestPeer& tPeer) {
             uint8_t abyBye[Wire::kHeaderSize];
             Wire::EncodeByeFrame(1, Wire::BYE_VERSION, (3u << 16) | 2u, abyBye);
             tPeer.SendRaw(abyBye, sizeof(abyBye));
         }},
        {"server announces a heartbeat out of range",
         [](TTestPeer& tPeer) {
             // The other HELLOs here announce 1000; this one differs from a good answer only in
             // its 60000, so the refusal can be put down to that value.
             Wire::THello tHello = {1, 1, Wire::kDefaultMaxPayload, 60000, 0};
             tPeer.SendHello(tHello);
         }},
        {"server sends a message before its HELLO",
         [](TTestPeer& tPeer) { tPeer.SendMessage(TERVO_CLASS_MSG, kCodeLogi, 0, 0, nullptr, 0); }},
        {"server never answers", [](TTestPeer&) {}},
    };
    for (const TCase& tCase : aCases) {
        std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
        ASSERT_TRUE(ptPeer != nullptr) << tCase.szName;
        Wire::THello tClient;
        // The client speaks first. Reading its HELLO before the server acts checks the version
        // range it offers on each attempt.
        ASSERT_TRUE(ptPeer->ReadHello(&tClient)) << tCase.szName;
        EXPECT_EQ(Wire::kMinVersion, tClient.wMinVersion);
        EXPECT_EQ(Wire::kMaxVersion, tClient.wMaxVersion);
        tCase.fnServer(*ptPeer);
        EXPECT_TRUE(ptPeer->WaitClosed()) << tCase.szName;
    }
    EXPECT_EQ(0u, m_tSink.Count(WM_TERVO_CONNECTED, hNet));
    EXPECT_EQ(1u, m_tSink.Count(WM_TERVO_DISCONNECTED, hNet)) << "reported once, on the first failure";
    // The peer can see the socket close before the client has counted the failure, so the count of
    // at least six is waited for.
    EXPECT_TRUE(Eventually([&]() { return Stats().uAttemptsFailed >= sizeof(aCases) / sizeof(aCases[0]); }));
}

TEST_F(TransportTest, PeerThatStopsReadingCannotGrowTheSendQueue)
{
    TTervoOptions tOptions = FastOptions();
    tOptions.uSendQueueBytes = 1024 * 1024;
    tOptions.uWriteStallMs = 600000;  // not within this test
    Make(tOptions);
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    // A small receive buffer at the peer limits what the kernel takes in, so the queue fills after
    // fewer messages.
    ptPeer->SetReceiveBuffer(64 * 1024);
    // The peer stops reading but keeps beating, so the heartbeat timeout cannot end the connection
    // and the full queue is tested alone.
    ptPeer->StartHeartbeats(200);

    std::vector<uint8_t> vBody(64 * 1024, 0x33);
    uint64_t uAccepted = 0;
    int iResult = TERVO_OK;
    // The kernel's socket buffers take some megabytes; after them, the queue.
    for (int i = 0; i < 100000 && iResult == TERVO_OK; ++i) {
        iResult = SendMsg(hNet, kCodeLogi, static_cast<uint32_t>(i), vBody.data(), static_cast<uint32_t>(vBody.size()));
        if (iResult == TERVO_OK) {
            uAccepted += vBody.size();
        } else if (iResult == TERVO_E_QUEUE_FULL) {
            // The writer may still be moving bytes into the kernel: try a
            // little longer until the queue stays full.
            SleepMs(50);
            // If the second try is accepted, iResult is TERVO_OK and the loop goes on filling. If
            // it is refused again, the loop ends with TERVO_E_QUEUE_FULL. Only accepted bodies are
            // added to uAccepted, since the peer must later receive exactly those.
            iResult = SendMsg(hNet, kCodeLogi, static_cast<uint32_t>(i), vBody.data(),
                              static_cast<uint32_t>(vBody.size()));
            if (iResult == TERVO_OK) {
                uAccepted += vBody.size();
            }
        }
    }
    ASSERT_EQ(TERVO_E_QUEUE_FULL, iResult);
    const TTervoStats tStats = Stats();
    EXPECT_LE(tStats.uSendQueueBytes, tOptions.uSendQueueBytes);
    // The peak is checked as well as the present value, because the queue could have gone over its
    // limit for a moment and shrunk again.
    EXPECT_LE(tStats.uSendQueuePeakBytes, tOptions.uSendQueueBytes);
    EXPECT_GT(tStats.uSendRefusedQueueFull, 0u);
    EXPECT_LT(uAccepted, 64u * 1024u * 1024u) << "bounded by the queue and the kernel's buffers";
    EXPECT_EQ(0u, m_tSink.Count(WM_TERVO_DISCONNECTED, hNet)) << "a full queue alone does not drop the connection";

    // The peer reads again: everything accepted arrives, and sending works again.
    uint64_t uRead = 0;
    while (uRead < uAccepted) {
        TReceived tFrame;
        ASSERT_TRUE(ptPeer->ReadMessage(&tFrame));
        uRead += tFrame.vPayload.size();
    }
    // Equality also rules out that a body refused with TERVO_E_QUEUE_FULL was sent in part or in
    // full.
    EXPECT_EQ(uAccepted, uRead);
    // Repeated because the queue's room is given back as the writer moves on, which need not be
    // finished when the peer has read the last body.
    ASSERT_TRUE(Eventually([&]() { return SendMsg(hNet, kCodeLogi, 0, "x", 1) == TERVO_OK; }));
}

TEST_F(TransportTest, PeerThatAcceptsNoBytesIsDroppedAfterTheStallTime)
{
    TTervoOptions tOptions = FastOptions();
    tOptions.uSendQueueBytes = 1024 * 1024;
    tOptions.uWriteStallMs = 500;
    Make(tOptions);
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    ptPeer->SetReceiveBuffer(64 * 1024);
    ptPeer->StartHeartbeats(100);  // alive, only not reading
    std::vector<uint8_t> vBody(64 * 1024, 0x44);
    // Sending inside the condition keeps unsent data waiting, without which there would be no
    // stalled write to notice. The result is ignored, as a full queue is expected here. The loop
    // ends with the first DISCONNECTED event.
    ASSERT_TRUE(Eventually([&]() {
        SendMsg(hNet, kCodeLogi, 0, vBody.data(), static_cast<uint32_t>(vBody.size()));
        return m_tSink.Count(WM_TERVO_DISCONNECTED, hNet) > 0;
    }));
    // Tells the cause of the loss: the write stall, not a heartbeat timeout.
    EXPECT_EQ(1u, Stats().uWriteStalls);
}

TEST_F(TransportTest, SilentPeerIsNoticedByTheHeartbeat)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    // The peer promises a frame every 100 ms, then sends nothing; TCP stays open.
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer, 100);
    ASSERT_TRUE(ptPeer != nullptr);
    // StartHeartbeats is never called on this peer, so after the handshake the line stays silent
    // and only the heartbeat check can report the loss.
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
    EXPECT_EQ(1u, Stats().uHeartbeatTimeouts);
    EXPECT_TRUE(ptPeer->WaitClosed());
}

TEST_F(TransportTest, HeartbeatsKeepAnIdleConnectionUpBothWays)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer, 300);
    ASSERT_TRUE(ptPeer != nullptr);
    // A beat every 50 ms against the promised 300 leaves room for several late ones before the
    // client could find the peer silent.
    ptPeer->StartHeartbeats(50);
    // The client sends its own heartbeats while it has nothing to say.
    int iBeats = 0;
    for (int i = 0; i < 2; ++i) {
        TReceived tFrame;
        ASSERT_TRUE(ptPeer->ReadFrame(&tFrame, kWaitMs, true));
        if (tFrame.tHead.byType == Wire::FRAME_HEARTBEAT) {
            ++iBeats;
        }
    }
    // The client has sent no message, so both frames read have to be heartbeats.
    EXPECT_EQ(2, iBeats);
    EXPECT_EQ(0u, m_tSink.Count(WM_TERVO_DISCONNECTED, hNet));
    EXPECT_EQ(0u, Stats().uHeartbeatTimeouts);
}

TEST_F(TransportTest, RecvSkipsAMessageTooLargeForTheCallerAndGoesOn)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    std::vector<uint8_t> vBig(5000, 0xEE);
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 1, 0, "first", 5));
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 2, 0, vBig.data(), 5000));
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 3, 0, "third", 5));
    // All three must be queued before the first Recv. Otherwise the second call could find the
    // queue empty after skipping the large message.
    ASSERT_TRUE(Eventually([&]() { return Stats().uMessagesQueued == 3; }));
    // Message announcements carry handle 0, not a connection's: one queue serves all handles, and
    // Recv tells whose message it was.
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_MESSAGE, 0));

    char szBuf[100];
    NET_HANDLE hFrom = 0;
    uint32_t uCode = 0, uParam = 0, uLen = sizeof(szBuf);
    ASSERT_EQ(TERVO_OK, m_ptTervo->Recv(&hFrom, &uCode, &uParam, szBuf, &uLen));
    EXPECT_EQ(hNet, hFrom);
    EXPECT_EQ(kCodeLogi, uCode);
    EXPECT_EQ(1u, uParam);
    EXPECT_EQ(std::string("first"), std::string(szBuf, uLen));
    uLen = sizeof(szBuf);
    // A single call passes over message 2, whose 5000 bytes do not fit into 100, and returns
    // message 3. The caller gets no error for the skipped one; it shows only in the statistics.
    ASSERT_EQ(TERVO_OK, m_ptTervo->Recv(&hFrom, &uCode, &uParam, szBuf, &uLen));
    EXPECT_EQ(3u, uParam);
    EXPECT_EQ(std::string("third"), std::string(szBuf, uLen));
    uLen = sizeof(szBuf);
    EXPECT_NE(TERVO_OK, m_ptTervo->Recv(&hFrom, &uCode, &uParam, szBuf, &uLen));
    EXPECT_EQ(1u, Stats().uMessagesDroppedTooLarge);
}

// Sends 200 messages to a queue of 50 without reading any. The first 50 are kept and the later
// ones dropped, and the whole batch causes one announcement.
TEST_F(TransportTest, RecvQueueIsBoundedAndNotifiesOncePerBatch)
{
    TTervoOptions tOptions = FastOptions();
    tOptions.uRecvQueueMessages = 50;
    Make(tOptions);
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    for (uint32_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, i, 0, &i, sizeof(i)));
    }
    // A data packet after them marks the point where all were read.
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_DATA, kCodeIFrame, 0, 0, "m", 1));
    // The data packet goes to the callback and not into the full queue, so it gets through. Since
    // a connection keeps its order, its arrival means the 200 messages before it have been dealt
    // with.
    ASSERT_TRUE(Eventually([&]() { return m_tData.m_uCalls.load() == 1; }));
    TTervoStats tStats = Stats();
    EXPECT_EQ(50u, tStats.uMessagesQueued);
    // 200 sent less 50 kept.
    EXPECT_EQ(150u, tStats.uMessagesDroppedQueueFull);
    EXPECT_EQ(50u, tStats.uRecvQueueMessages);
    EXPECT_EQ(1u, m_tSink.Count(WM_TERVO_MESSAGE, 0));

    const std::vector<TMsg> vMessages = Drain();
    ASSERT_EQ(50u, vMessages.size());
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(i, vMessages[i].uParam);
        EXPECT_EQ(hNet, vMessages[i].hNet);
    }
    // Found empty: the next message is announced again.
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 999, 0, nullptr, 0));
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_MESSAGE, 0, 2));
}

TEST_F(TransportTest, MessagesAreAnnouncedAgainWhenAPostFailed)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    // The sink now turns posts down, so the announcement of the next message fails although the
    // message itself is queued.
    m_tSink.SetRefuse(true);
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 1, 0, nullptr, 0));
    ASSERT_TRUE(Eventually([&]() { return Stats().uMessagesQueued == 1; }));
    EXPECT_EQ(0u, m_tSink.Count(WM_TERVO_MESSAGE, 0));
    m_tSink.SetRefuse(false);
    // No further message is sent after the sink accepts posts again, so this announcement can only
    // come from the transport trying once more by itself.
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_MESSAGE, 0));
    EXPECT_EQ(1u, Drain().size());
}

// Three handles change state while the sink refuses posts: one is lost for good, one is replaced
// three times, one is lost and then closed. Afterwards each must be told the shortest sequence
// that leads from the last state it was told to the present one, not the full history.
TEST_F(TransportTest, ConnectionStatesRefusedByAFullWindowAreToldLaterCoalesced)
{
    Make();
    // Each handle is up (and told so); then the window refuses every post,
    // as the SDK's full event queue does while the application does not
    // dispatch, and the connections change meanwhile.
    std::unique_ptr<TTestListener> ptLost(new TTestListener());
    TTestListener tBounce;
    TTestListener tClosed;
    std::unique_ptr<TTestPeer> ptLostPeer, ptBouncePeer, ptClosedPeer;
    const NET_HANDLE hLost = ConnectUp(*ptLost, &ptLostPeer);
    const NET_HANDLE hBounce = ConnectUp(tBounce, &ptBouncePeer);
    const NET_HANDLE hClosed = ConnectUp(tClosed, &ptClosedPeer);
    ASSERT_TRUE(ptLostPeer && ptBouncePeer && ptClosedPeer);
    m_tSink.SetRefuse(true);

    // Lost for good.
    ptLostPeer->Close();
    ptLost.reset();
    // Lost and up again, three times: the application must learn that its
    // session was replaced (the SDK logs in again on 1125).
    for (int i = 0; i < 3; ++i) {
        ptBouncePeer->Close();
        ptBouncePeer = tBounce.Accept();
        ASSERT_TRUE(ptBouncePeer != nullptr);
        ASSERT_TRUE(ptBouncePeer->Handshake());
    }
    // Lost, then closed by the application: nothing more of it.
    ptClosedPeer->Close();
    // The sums are 1 + 3 + 1 = 5 losses, and 3 first connections + 3 returns = 6 times up.
    ASSERT_TRUE(Eventually([&]() { return Stats().uConnectionsLost >= 5 && Stats().uConnectionsUp >= 6; }));
    ASSERT_TRUE(Eventually([&]() { return Stats().uAttemptsFailed >= 2; }));  // hLost retried, refused
    EXPECT_EQ(TERVO_OK, m_ptTervo->Close(hClosed));
    SleepMs(1200);  // a retry or two while the window still refuses
    // Just the three CONNECTED events from before the refusal, which shows that refused posts
    // leave no record in the sink.
    EXPECT_EQ(3u, m_tSink.Total());

    // The application dispatches again: each handle is told, in order, what
    // takes it from what it knew to what is.
    m_tSink.SetRefuse(false);
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hLost));
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hBounce, 2));
    SleepMs(1200);  // and nothing after that
    auto Kinds = [&](NET_HANDLE hNet) {
        std::vector<uint32_t> v;
        for (const auto& tEvent : EventsOf(hNet)) {
            v.push_back(tEvent.uMsg);
        }
        return v;
    };
    const uint32_t kUp = WM_TERVO_CONNECTED;
    const uint32_t kDown = WM_TERVO_DISCONNECTED;
    EXPECT_EQ(Kinds(hLost), (std::vector<uint32_t>{kUp, kDown}));
    // Three losses and returns shrink to one pair. The DISCONNECTED in the middle must not be left
    // out: up before and up now would look like no change, though the session is a new one.
    EXPECT_EQ(Kinds(hBounce), (std::vector<uint32_t>{kUp, kDown, kUp}));
    // Closed while its loss was still untold, so that loss is never reported.
    EXPECT_EQ(Kinds(hClosed), (std::vector<uint32_t>{kUp}));

    // Posting goes on as before.
    ptBouncePeer->Close();
    EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hBounce, 2));
}

TEST_F(TransportTest, DataCallbackGetsTheFieldsInOrderAndOtherClassesAreSorted)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    // Longer than 256 bytes, so the byte pattern repeats and the comparison covers the whole
    // payload, not just its start.
    std::vector<uint8_t> vPacket(1036);
    for (size_t i = 0; i < vPacket.size(); ++i) {
        vPacket[i] = static_cast<uint8_t>(i);
    }
    // Sent first on purpose. When the two later frames have arrived, this one has been dealt with,
    // so its drop can be checked without a wait of its own.
    ASSERT_TRUE(ptPeer->SendMessage(kClassOther, kCodeLogi, 1, 0, "x", 1));
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_DATA, kCodeIFrame, 0x105, 7, vPacket.data(), 1036));
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 2, 0, "y", 1));
    ASSERT_TRUE(Eventually([&]() { return m_tData.m_uCalls.load() == 1 && Stats().uMessagesQueued == 1; }));

    const std::vector<TDataRecord> vRecords = m_tData.Records();
    ASSERT_EQ(1u, vRecords.size());
    EXPECT_EQ(hNet, vRecords[0].hNet);
    EXPECT_EQ(7u, vRecords[0].uStream);
    EXPECT_EQ(0x105u, vRecords[0].uParam);
    EXPECT_EQ(kCodeIFrame, vRecords[0].uFrame);
    EXPECT_EQ(0u, vRecords[0].uReserved);
    EXPECT_EQ(vPacket, vRecords[0].vData);
    EXPECT_EQ(1u, Stats().uMessagesDroppedUnknownClass);
    const std::vector<TMsg> vMessages = Drain();
    ASSERT_EQ(1u, vMessages.size());
    EXPECT_EQ(2u, vMessages[0].uParam);

    // Without a callback, "DATA" is dropped, not queued.
    m_ptTervo->SetDataCallBack(TERVO_CLASS_DATA, nullptr, nullptr);
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_DATA, kCodeIFrame, 0, 7, "z", 1));
    // The same counter is used as for the unknown class, so it goes from 1 to 2.
    ASSERT_TRUE(Eventually([&]() { return Stats().uMessagesDroppedUnknownClass == 2; }));
    EXPECT_EQ(1u, m_tData.m_uCalls.load());
}

TEST_F(TransportTest, CloseSilencesTheHandleAndDropsItsMessages)
{
    Make();
    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptKept;
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hKept = ConnectUp(tListener, &ptKept);
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr && ptKept != nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, i, 0, nullptr, 0));
    }
    ASSERT_TRUE(ptKept->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 77, 0, nullptr, 0));
    // Three from the handle to be closed and one from the other. All four have to be waiting
    // before Close, so that it has something to drop and something to leave alone.
    ASSERT_TRUE(Eventually([&]() { return Stats().uMessagesQueued == 4; }));

    ASSERT_EQ(TERVO_OK, m_ptTervo->Close(hNet));
    // Taken after Close has returned, so the comparison covers just what comes later.
    const size_t uEvents = EventsOf(hNet).size();
    EXPECT_TRUE(ptPeer->WaitClosed());
    SleepMs(200);
    EXPECT_EQ(uEvents, EventsOf(hNet).size()) << "no 1126 after Close";
    const std::vector<TMsg> vMessages = Drain();
    ASSERT_EQ(1u, vMessages.size());
    EXPECT_EQ(hKept, vMessages[0].hNet);

    char szAddr[64];
    uint16_t wPort = 0;
    // A closed handle is unknown from now on, unlike one whose connection is merely down, which
    // answers TERVO_E_NOT_CONNECTED.
    EXPECT_EQ(TERVO_E_NO_HANDLE, m_ptTervo->GetPeer(hNet, szAddr, &wPort));
    EXPECT_EQ(TERVO_E_NO_HANDLE, SendMsg(hNet, kCodeLogi, 0, nullptr, 0));
    EXPECT_EQ(TERVO_E_NO_HANDLE, m_ptTervo->Close(hNet));
    // The other connection still sends, so Close touched nothing beyond its own handle.
    EXPECT_EQ(TERVO_OK, SendMsg(hKept, kCodeLogi, 0, nullptr, 0));
}

TEST_F(TransportTest, GetPeerAndNameLookup)
{
    Make();
    TTestListener tListener;
    // Before any connection the configured address is reported.
    const uint16_t wUnused = UnusedPort();
    const NET_HANDLE hEarly = m_ptTervo->Connect("127.0.0.1", wUnused, 0);
    char szAddr[64];
    uint16_t wPort = 0;
    ASSERT_EQ(TERVO_OK, m_ptTervo->GetPeer(hEarly, szAddr, &wPort));
    EXPECT_STREQ("127.0.0.1", szAddr);
    EXPECT_EQ(wUnused, wPort);

    // A host name this time. After the connection is up, GetPeer must give the numeric address and
    // not the text passed to Connect.
    const NET_HANDLE hNet = m_ptTervo->Connect("localhost", tListener.Port(), 0);
    std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr);
    ASSERT_TRUE(ptPeer->Handshake());
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet));
    ASSERT_EQ(TERVO_OK, m_ptTervo->GetPeer(hNet, szAddr, &wPort));
    EXPECT_STREQ("127.0.0.1", szAddr) << "the address actually connected to";
    EXPECT_EQ(tListener.Port(), wPort);
}

TEST_F(TransportTest, ArgumentsAreChecked)
{
    TTervoOptions tOptions = FastOptions();
    Make(tOptions);
    EXPECT_EQ(INVALID_NET_HANDLE, m_ptTervo->Connect(nullptr, 80, 0));
    EXPECT_EQ(INVALID_NET_HANDLE, m_ptTervo->Connect("", 80, 0));
    EXPECT_EQ(INVALID_NET_HANDLE, m_ptTervo->Connect("127.0.0.1", 0, 0));
    EXPECT_EQ(INVALID_NET_HANDLE, m_ptTervo->Connect(std::string(300, 'a').c_str(), 80, 0));

    TTestListener tListener;
    std::unique_ptr<TTestPeer> ptPeer;
    // The peer accepts at most 64 KiB per message.
    const NET_HANDLE hNet = ConnectUp(tListener, &ptPeer, 1000, Wire::kMinAnnouncedPayload);
    ASSERT_TRUE(ptPeer != nullptr);
    // One byte above what the peer announced in its HELLO. The same buffer is then sent with
    // exactly the limit, which must pass, so the bound is tested from both sides.
    std::vector<uint8_t> vBody(Wire::kMinAnnouncedPayload + 1);
    uint32_t uCode = kCodeLogi, uParam = 0;
    EXPECT_EQ(TERVO_E_TOO_LARGE, SendMsg(hNet, kCodeLogi, 0, vBody.data(), static_cast<uint32_t>(vBody.size())));
    EXPECT_EQ(TERVO_OK, SendMsg(hNet, kCodeLogi, 0, vBody.data(), Wire::kMinAnnouncedPayload));
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->Send(hNet, TERVO_CLASS_MSG, nullptr, &uParam, nullptr, 0));
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, nullptr, nullptr, 0));
    // A null pointer is refused here only because the length is 5; with length 0 it is a valid
    // empty message, as other tests send it.
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, &uParam, nullptr, 5));
    EXPECT_EQ(TERVO_E_NO_HANDLE, m_ptTervo->Send(hNet + 1000, TERVO_CLASS_MSG, &uCode, &uParam, nullptr, 0));
    NET_HANDLE hFrom;
    uint32_t uLen = 0;
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->Recv(nullptr, &uCode, &uParam, nullptr, &uLen));
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->Recv(&hFrom, &uCode, &uParam, nullptr, nullptr));
    char szAddr[64];
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->GetPeer(hNet, szAddr, nullptr));
    TReceived tFrame;
    // The first message to arrive has the full permitted size, so the refused calls before it put
    // nothing on the wire.
    ASSERT_TRUE(ptPeer->ReadMessage(&tFrame));
    EXPECT_EQ(Wire::kMinAnnouncedPayload, tFrame.vPayload.size());
}

TEST(TransportPool, DefaultThreadCountIsOnePerProcessorBetweenTheFloorAndTheCeiling)
{
    // usable processors -> I/O threads; never depends on the connections.
    const uint32_t auCases[][2] = {{0, 8}, {1, 8}, {2, 8}, {4, 8}, {8, 8}, {9, 9}, {15, 15}, {16, 16}, {17, 16}, {64, 16}};
    for (const auto& auCase : auCases) {
        // The result follows the processor count but never leaves 8 to 16: 0 and 4 give 8, 9 gives
        // 9, and 17 gives 16.
        EXPECT_EQ(auCase[1], DefaultThreadCount(auCase[0])) << auCase[0] << " processors";
    }
}
