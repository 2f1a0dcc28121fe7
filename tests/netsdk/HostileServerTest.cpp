// SPDX-License-Identifier: Apache-2.0
// A server that misbehaves on purpose: floods, storms of notices, huge or
// endless device lists, channels that move between stream servers.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/netsdk/EventsAnnounced.h"
#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using doubles::TTervoCall;
using doubles::TTervoDouble;

namespace {

const uint32_t kLogin = 31;

// Dispatches until nothing is left; more rounds than any test needs.
void DispatchAll()
{
    for (int i = 0; i < 100000 && KAVRA_DispatchEvents(0) > 0; ++i) {
    }
}

// A server that answers every "OPEN" reply handled with the next one, as a
// flood arrives while the client works.
int g_iFloodLeft = 0;
void FloodOnOpenReply(const TMsg& tMsg)
{
    if (tMsg.lCode == KAVRA_MSG_OPEN && g_iFloodLeft > 0) {
        --g_iFloodLeft;
        TTervoDouble::Get().QueueMessage(kLogin, Code("OPEN"), 1, doubles::MakeReply(0, 0, "D"), false);
    }
}

// A device list of iDvrs DVRs (device numbers from uFirstDevice on) with
// iItems listed channels each, captions of uCaption bytes.
std::string BigList(uint32_t uFirstDevice, int iDvrs, int iItems, size_t uCaption = 1)
{
    std::string strList = "<DvrList>";
    for (int iDvr = 0; iDvr < iDvrs; ++iDvr) {
        strList += "<Dvr Mobile=\"1\" EncoderID=\"" + std::to_string(uFirstDevice + iDvr) + "\" DeviceID=\"D\"><Channel>";
        for (int iItem = 0; iItem < iItems; ++iItem) {
            strList += "<Item Value=\"" + std::to_string(iItem) + "\" SM=\"1\" Caption=\"" + std::string(uCaption, 'c') +
                       "\"/>";
        }
        strList += "</Channel></Dvr>";
    }
    return strList + "</DvrList>";
}

// A list with one channel (code 0x203) whose DVR streams from s.test at
// wPort, or, for 0, on the login's connection.
std::string MovingList(uint16_t wPort)
{
    const std::string strServer = wPort == 0 ? "" : " StreamAddr=\"s.test\" StreamPort=\"" + std::to_string(wPort) + "\"";
    return "<DvrList><Dvr Mobile=\"1\" EncoderID=\"2\" DeviceID=\"D2\"" + strServer +
           "><Channel><Item Value=\"3\" SM=\"1\"/></Channel></Dvr></DvrList>";
}
const uint32_t kMovingCh = 0x203;

// The connections to stream servers that were opened and not closed.
std::set<NET_HANDLE> StreamConnections()
{
    std::set<NET_HANDLE> setOpen;
    for (const TTervoCall& tCall : TTervoDouble::Get().Calls()) {
        if (tCall.strOp == "Connect" && tCall.strAddr == "s.test") {
            setOpen.insert(tCall.hNet);
        } else if (tCall.strOp == "Close") {
            setOpen.erase(tCall.hNet);
        }
    }
    return setOpen;
}

class HostileServerTest : public SdkTest {
protected:
    void SetUp() override
    {
        SdkTest::SetUp();
        InitWithCallback();
        TTervoDouble::Get().QueueConnectResults({kLogin});
        KAVRA_Login("relay.test", 9000, "user", "secret");
        TTervoDouble::Get().ClearCalls();
    }
    void Queue(const char* szCode, const std::string& strBody = "", NET_HANDLE hNet = kLogin)
    {
        TTervoDouble::Get().QueueMessage(hNet, Code(szCode), 0, doubles::MakeReply(0, GoodAnswer(), "", strBody));
    }
    size_t Sent(const char* szCode) { return TTervoDouble::Get().SendsOf(szCode).size(); }
    // How often the error log says that a list went beyond the channel bound.
    size_t LimitLines()
    {
        // 设备列表通道数超过上限[65536]
        const std::string strText = "\xc9\xe8\xb1\xb8\xc1\xd0\xb1\xed\xcd\xa8\xb5\xc0\xca\xfd\xb3\xac\xb9\xfd\xc9\xcf\xcf\xde[65536]";
        const std::string strLog = testsupport::ReadFile(m_tLogDir.Path() + "kavrasdk_err.log");
        size_t uCount = 0;
        for (size_t uPos = strLog.find(strText); uPos != std::string::npos; uPos = strLog.find(strText, uPos + 1)) {
            ++uCount;
        }
        return uCount;
    }
    size_t Reported() { return TMsgRecorder::Get().MsgsOf(KAVRA_MSG_CHANNEL).size(); }
};

}  // namespace

// --- floods

TEST_F(HostileServerTest, FloodIsTakenInSlicesAndNothingIsLost)
{
    const int kFlood = 10000;
    g_iFloodLeft = kFlood;
    TMsgRecorder::Get().SetHook(&FloodOnOpenReply);
    TTervoDouble::Get().QueueMessage(kLogin, Code("OPEN"), 1, doubles::MakeReply(0, 0, "D"));
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1) << "one dispatch ends inside an endless stream";
    EXPECT_GE(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN).size(), 1u);
    EXPECT_TRUE(EventsAnnounced()) << "the rest is announced for the next dispatch";

    DispatchAll();
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN).size(), static_cast<size_t>(kFlood) + 1) << "none lost";
    EXPECT_EQ(TTervoDouble::Get().WaitingMessages(), 0u);
    EXPECT_FALSE(EventsAnnounced());
    g_iFloodLeft = 0;
}

// An application whose callback takes 2 ms for each "OPEN" reply.
void SlowOnOpenReply(const TMsg& tMsg)
{
    if (tMsg.lCode == KAVRA_MSG_OPEN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(HostileServerTest, SliceIsBoundByTimeNotByCount)
{
    // Slow messages end a dispatch after its few milliseconds: 2 ms (or
    // more) each against a budget of 4 ms leaves room for 2 at most.
    static_assert(kDispatchBudgetUs == 4000, "the counts below are for a budget of 4 ms");
    TMsgRecorder::Get().SetHook(&SlowOnOpenReply);
    for (int i = 0; i < 20; ++i) {
        TTervoDouble::Get().QueueMessage(kLogin, Code("OPEN"), 1, doubles::MakeReply(0, 0, "D"), i == 0);
    }
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1);
    const size_t uSlow = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN).size();
    EXPECT_GE(uSlow, 1u);
    EXPECT_LE(uSlow, 2u);
    EXPECT_TRUE(EventsAnnounced());
    DispatchAll();
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN).size(), 20u) << "none lost";
    TMsgRecorder::Get().Reset();

    // Cheap ones are not held to a count: 2,000 notices that need no work
    // of the application, behind them a reply, take a dispatch or a few (a
    // count of 64 a dispatch made it 32).
    for (int i = 0; i < 2000; ++i) {
        TTervoDouble::Get().QueueMessage(kLogin, Code("EVET"), 0, std::vector<unsigned char>(16, 'e'), i == 0);
    }
    TTervoDouble::Get().QueueMessage(kLogin, Code("OPEN"), 1, doubles::MakeReply(0, 0, "D"), false);
    int iDispatches = 0;
    while (TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN).empty() && iDispatches < 100) {
        KAVRA_DispatchEvents(0);
        ++iDispatches;
    }
    EXPECT_LE(iDispatches, 12);
    EXPECT_EQ(TTervoDouble::Get().WaitingMessages(), 0u);
}

TEST_F(HostileServerTest, DevListNoticesAskOneListAtATime)
{
    const char* const aszNotices[] = {"DRCF", "DVLG", "DVDS"};
    for (int i = 0; i < 999; ++i) {
        Queue(aszNotices[i % 3]);
    }
    DispatchAll();
    EXPECT_EQ(Sent("DLST"), 1u) << "a storm of notices costs one request";

    // The reply ends the wait; the notices that came meanwhile cost one more.
    Queue("DLST", "<DvrList/>");
    DispatchAll();
    EXPECT_EQ(Sent("DLST"), 2u);
    Queue("DLST", "<DvrList/>");
    DispatchAll();
    EXPECT_EQ(Sent("DLST"), 2u) << "no notice came while the second request waited";
    Queue("DRCF");
    DispatchAll();
    EXPECT_EQ(Sent("DLST"), 3u);

    // A request whose reply never comes is forgotten by a new connection and
    // by a new login reply; another login has a request of its own.
    TTervoDouble::Get().PostConnected(kLogin);
    DispatchAll();
    Queue("DVLG");
    DispatchAll();
    EXPECT_EQ(Sent("DLST"), 4u);
    Queue("LOGI", "<DvrList/>");
    Queue("DVDS");
    DispatchAll();
    EXPECT_EQ(Sent("DLST"), 5u);

    TTervoDouble::Get().QueueConnectResults({32});
    KAVRA_Login("relay2.test", 9000, "user", "secret");
    Queue("DRCF", "", 32);
    Queue("DRCF", "", 32);
    DispatchAll();
    const std::vector<TTervoCall> vecDlst = TTervoDouble::Get().SendsOf("DLST");
    ASSERT_EQ(vecDlst.size(), 6u);
    EXPECT_EQ(vecDlst.back().hNet, 32u);
}

// --- replies larger than they used to be allowed

TEST_F(HostileServerTest, MegabyteDeviceListsArriveWhole)
{
    const std::string strList = BigList(1, 100, 100, 80);  // 10,000 channels
    ASSERT_GT(strList.size(), 1000000u);
    Queue("LOGI", strList);
    DispatchAll();
    const std::vector<TMsg> vecLogin = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_LOGIN);
    ASSERT_EQ(vecLogin.size(), 1u);
    EXPECT_EQ(vecLogin[0].lValue, 1);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_CHANNEL).size(), 10000u);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 1u);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 10000u);

    Queue("DLST", BigList(1000, 100, 100, 80));
    DispatchAll();
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 20000u);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 2u);

    // The largest reply the transport can hand over: a list padded to the
    // receive buffer's size.
    std::string strPadded = BigList(2000, 1, 1);
    strPadded.resize(kRecvBufSize - kNetMsgHeadSize, ' ');
    Queue("DLST", strPadded);
    DispatchAll();
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 20001u);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 3u);
}

// --- the channel registry

TEST_F(HostileServerTest, ChannelsPerLoginAreBounded)
{
    static_assert(kMaxChannelsPerLogin == 65536, "the documented bound");
    Queue("LOGI", BigList(1, 600, 100));  // 60,000 new channels
    DispatchAll();
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 60000u);
    EXPECT_EQ(LimitLines(), 0u);

    // 12,000 more new codes: the registry fills up to the bound, the rest is
    // neither kept nor reported, and the error log says so once.
    TMsgRecorder::Get().Reset();
    Queue("DLST", BigList(1000, 120, 100));
    DispatchAll();
    EXPECT_EQ(g_ptNetSdk->CountChannels(), static_cast<size_t>(kMaxChannelsPerLogin));
    EXPECT_EQ(Reported(), kMaxChannelsPerLogin - 60000u);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 1u);
    EXPECT_EQ(LimitLines(), 1u);

    // Known channels are still updated and reported; every list that goes
    // beyond writes its line.
    Queue("DLST", BigList(1, 600, 100));
    Queue("DLST", BigList(5000, 1, 1));
    DispatchAll();
    EXPECT_EQ(Reported(), kMaxChannelsPerLogin - 60000u + 60000u);
    EXPECT_EQ(LimitLines(), 2u);

    // The bound is per login, and a logout gives the room back.
    TTervoDouble::Get().QueueConnectResults({32});
    KAVRA_Login("relay2.test", 9000, "user", "secret");
    Queue("LOGI", BigList(1000, 120, 100), 32);
    DispatchAll();
    EXPECT_EQ(g_ptNetSdk->CountChannels(), kMaxChannelsPerLogin + 12000u);
    KAVRA_Logout(kLogin);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 12000u);
}

TEST_F(HostileServerTest, OneListIsReadUpToTheBound)
{
    // One channel named 70,000 times: 65,536 reports, then the list is cut.
    std::string strList = "<DvrList><Dvr Mobile=\"1\" EncoderID=\"1\" DeviceID=\"D\"><Channel>";
    for (int i = 0; i < 70000; ++i) {
        strList += "<Item Value=\"7\" SM=\"1\"/>";
    }
    strList += "</Channel></Dvr><Dvr Mobile=\"1\" EncoderID=\"2\"><Channel><Item Value=\"1\" SM=\"1\"/>"
               "</Channel></Dvr></DvrList>";
    Queue("LOGI", strList);
    DispatchAll();
    EXPECT_EQ(Reported(), static_cast<size_t>(kMaxChannelsPerLogin));
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 1u) << "the DVR after the cut is not read";
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 1u);
    EXPECT_EQ(LimitLines(), 1u);
}

// --- channels that move between stream servers

TEST_F(HostileServerTest, MovingAPlayingChannelClosesItsOldConnection)
{
    Queue("LOGI", MovingList(7000));
    DispatchAll();
    const intptr_t lReal = KAVRA_RealPlay(kLogin, kMovingCh, 1, 0, nullptr, nullptr);
    ASSERT_NE(lReal, 0);
    for (uint16_t wPort = 7001; wPort <= 7010; ++wPort) {
        TTervoDouble::Get().ClearCalls();
        const std::set<NET_HANDLE> setBefore = StreamConnections();
        Queue("DLST", MovingList(wPort));
        DispatchAll();
        const std::vector<TTervoCall> vecCalls = TTervoDouble::Get().Calls();
        // "CLOS" and Close on the old connection, Connect and "OPEN" on the new.
        ASSERT_EQ(vecCalls.size(), 4u) << "port " << wPort;
        EXPECT_EQ(vecCalls[0].Code(), "CLOS");
        EXPECT_EQ(vecCalls[1].strOp, "Close");
        EXPECT_EQ(vecCalls[1].hNet, vecCalls[0].hNet);
        EXPECT_EQ(vecCalls[2].strOp, "Connect");
        EXPECT_EQ(vecCalls[2].uParam, wPort);
        EXPECT_EQ(vecCalls[3].Code(), "OPEN");
        EXPECT_EQ(vecCalls[3].hNet, vecCalls[2].hNet);
        EXPECT_EQ(vecCalls[3].uParam, kMovingCh);
    }
    CNetCmdPtr ptrCmd = g_ptNetSdk->FindChannel(MakeChannelKey(kLogin, kMovingCh))->GetNetCmd();
    EXPECT_EQ(ptrCmd->GetOpenCount(), 1);
    const std::set<NET_HANDLE> setLive = StreamConnections();
    ASSERT_EQ(setLive.size(), 1u) << "only the newest connection is left";
    EXPECT_EQ(*setLive.begin(), ptrCmd->GetHandle());

    // The stream plays from the new server, and only from it.
    const unsigned char abyHead[4] = {'H', 'E', 'A', 'D'};
    TTervoDouble::Get().DeliverData(ptrCmd->GetHandle() - 1, 1, kMovingCh, Code("HEAD"), abyHead, 4);
    EXPECT_EQ(doubles::TPirlaDouble::Get().Count("InputHead"), 0u);
    TTervoDouble::Get().DeliverData(ptrCmd->GetHandle(), 1, kMovingCh, Code("HEAD"), abyHead, 4);
    EXPECT_EQ(doubles::TPirlaDouble::Get().Count("InputHead"), 1u);

    KAVRA_StopRealPlay(lReal);
    EXPECT_TRUE(StreamConnections().empty());
    EXPECT_EQ(ptrCmd->GetOpenCount(), 0);
}

TEST_F(HostileServerTest, MovingFromTheLoginConnectionOrWhileStopped)
{
    // A channel that played on the login's connection: its stream is closed
    // there, the login's connection stays.
    Queue("LOGI", MovingList(0));
    DispatchAll();
    const intptr_t lReal = KAVRA_RealPlay(kLogin, kMovingCh, 1, 0, nullptr, nullptr);
    ASSERT_EQ(TTervoDouble::Get().SendsOf("OPEN").at(0).hNet, kLogin);
    TTervoDouble::Get().ClearCalls();
    Queue("DLST", MovingList(7000));
    DispatchAll();
    std::vector<std::string> vecOps;
    for (const TTervoCall& tCall : TTervoDouble::Get().Calls()) {
        vecOps.push_back(tCall.strOp == "Send" ? tCall.Code() : tCall.strOp);
    }
    EXPECT_EQ(vecOps, (std::vector<std::string>{"CLOS", "Connect", "OPEN"}));
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").at(0).hNet, kLogin);
    EXPECT_EQ(StreamConnections().size(), 1u);

    // Stopped, a channel moves without a word to anyone and connects to its
    // newest server when it plays again.
    KAVRA_StopRealPlay(lReal);
    TTervoDouble::Get().ClearCalls();
    Queue("DLST", MovingList(7001));
    Queue("DLST", MovingList(7002));
    DispatchAll();
    EXPECT_TRUE(TTervoDouble::Get().Calls().empty());
    KAVRA_RealPlay(kLogin, kMovingCh, 1, 0, nullptr, nullptr);
    ASSERT_EQ(TTervoDouble::Get().Count("Connect"), 1u);
    EXPECT_EQ(TTervoDouble::Get().Calls()[0].uParam, 7002u);
}

TEST_F(HostileServerTest, ServerMovesWhilePacketsArrive)
{
    // Packets arrive on transport threads, for every connection the channel
    // has had, while device lists move it from server to server.
    Queue("LOGI", MovingList(7000));
    DispatchAll();
    ASSERT_NE(KAVRA_RealPlay(kLogin, kMovingCh, 1, 0, nullptr, nullptr), 0);
    const NET_HANDLE hFirst = g_ptNetSdk->FindChannel(MakeChannelKey(kLogin, kMovingCh))->GetNetCmd()->GetHandle();
    const unsigned char abyHead[4] = {'H', 'E', 'A', 'D'};
    TTervoDouble::Get().DeliverData(hFirst, 1, kMovingCh, Code("HEAD"), abyHead, 4);
    ASSERT_EQ(doubles::TPirlaDouble::Get().LiveDecoders(), 1);
    const int kMoves = 200;
    std::atomic<bool> bStop(false);
    std::atomic<int> iRounds(0);
    std::vector<std::thread> vecDelivery;
    for (int t = 0; t < 2; ++t) {
        vecDelivery.emplace_back([&] {
            while (!bStop.load()) {
                for (NET_HANDLE hNet = hFirst; hNet <= hFirst + kMoves; ++hNet) {
                    TTervoDouble::Get().DeliverData(hNet, 1, kMovingCh, Code("I_FR"), abyHead, 4);
                }
                ++iRounds;
            }
        });
    }
    while (iRounds.load() < 2) {
        std::this_thread::yield();
    }
    for (int i = 1; i <= kMoves; ++i) {
        Queue("DLST", MovingList(static_cast<uint16_t>(7000 + i)));
        DispatchAll();
    }
    bStop = true;
    for (std::thread& tThread : vecDelivery) {
        tThread.join();
    }
    const std::set<NET_HANDLE> setLive = StreamConnections();
    ASSERT_EQ(setLive.size(), 1u);
    EXPECT_EQ(*setLive.begin(), hFirst + kMoves);
    EXPECT_EQ(doubles::TPirlaDouble::Get().LiveDecoders(), 1) << "one channel, one decoder";
    EXPECT_GE(doubles::TPirlaDouble::Get().Count("InputData"), 2u) << "frames of the stream before the moves";
    EXPECT_TRUE(m_tAsserts.Fired().empty());
}
