// SPDX-License-Identifier: Apache-2.0
// The relay against raw protocol clients written here: every byte the client
// sends and receives is the test's, so the framing, the message head, the
// results and the order of what the relay sends are checked as they travel.
// The sources are doubles that the test drives.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <set>

#include "RelayTestSupport.h"

using namespace RelayTest;
namespace Media = Kavra::Proto::Media;
namespace Proto = Kavra::Proto;

namespace {

// The site is configured with this key, and the login test expects the client's challenge
// multiplied by it in the reply.
const uint32_t kKey = 0x13572468u;
// A channel is addressed by the DVR's number in the bits from 8 up and the channel's number in the
// low 8: DVR 1, channel 1 is 257, and DVR 2, channel 1 is 513.
const uint32_t kChannel11 = (1u << 8) | 1u;  // DVR-1, channel 1 (main and sub)
const uint32_t kChannel12 = (1u << 8) | 2u;  // DVR-1, channel 2 (main only)
const uint32_t kChannel21 = (2u << 8) | 1u;  // DVR-2, channel 1

// What a test may vary in the site; the rest is fixed. A reload with one field changed therefore
// changes that one thing, and the test can tell what the relay made of it.
struct TSite {
    // Whole lines of TOML for the [limits] table, each ended by a newline. They must not set
    // login_timeout_ms again, as TOML forbids a key twice in one table.
    std::string strLimits;
    std::string strRole = "login";
    bool bBob = true;
    bool bExtraDvr = false;  // DVR-4, granted to alice
};

// Alice sees DVR-1 (encoder form) and DVR-2 (index form); bob DVR-2 only.
// Every source is a double named after its stream.
std::string SiteToml(const TSite& tSite)
{
    // The order of the text matters: in TOML a [[dvr.channel]] belongs to the last [[dvr]] before
    // it, and a source table to the last channel.
    std::string str = "[server]\nrole = \"" + tSite.strRole + "\"\nkey = " + std::to_string(kKey) +
                      "\nlog_level = \"warn\"\n[limits]\nlogin_timeout_ms = 1500\n" + tSite.strLimits + "\n";
    str += "[[account]]\nuser = \"alice\"\npassword_hash = \"" + TestHash("secret") +
           "\"\ndvrs = [\"DVR-1\", \"DVR-2\"" + (tSite.bExtraDvr ? ", \"DVR-4\"" : "") + "]\n";
    if (tSite.bBob) {
        str += "[[account]]\nuser = \"bob\"\npassword_hash = \"" + TestHash("hunter2") + "\"\ndvrs = [\"DVR-2\"]\n";
    }
    str += "[[dvr]]\nid = \"DVR-1\"\nnumber = 1\n"
           "[[dvr.channel]]\nnumber = 1\ncaption = \"Hall & stairs\"\n" +
           FakeSourceToml("dvr.channel.main", "d1c1-main", 704, 576) +
           FakeSourceToml("dvr.channel.sub", "d1c1-sub", 352, 288) +
           "[[dvr.channel]]\nnumber = 2\ncaption = \"Yard\"\n" + FakeSourceToml("dvr.channel.main", "d1c2-main");
    // Channel 2 is disabled and has no source, which gives the device list an entry that cannot be
    // opened.
    str += "[[dvr]]\nid = \"DVR-2\"\nform = \"index\"\nnumber = 2\n"
           "[[dvr.channel]]\nnumber = 1\ncaption = \"Door\"\n" +
           FakeSourceToml("dvr.channel.main", "d2c1-main") + "[[dvr.channel]]\nnumber = 2\nenabled = false\n";
    if (tSite.bExtraDvr) {
        str += "[[dvr]]\nid = \"DVR-4\"\nnumber = 4\n[[dvr.channel]]\nnumber = 0\ncaption = \"Gate\"\n" +
               FakeSourceToml("dvr.channel.main", "d4c0-main");
    }
    return str;
}

class RelayProtocol : public ::testing::Test {
protected:
    // The registry is shared by all tests of the process. Sources, plans and creation counts left
    // from an earlier test would otherwise spoil the counts that some tests compare.
    void SetUp() override { CFakeRegistry::Get().Clear(); }
    void TearDown() override
    {
        // The relay is stopped first, so that it no longer uses the doubles when the registry
        // forgets them.
        m_tRelay.Stop();
        CFakeRegistry::Get().Clear();
    }

    // Tests that read the metrics pass true for bStatus, which gives the relay its status port.
    void StartRelay(const TSite& tSite = TSite(), bool bStatus = false)
    {
        ASSERT_TRUE(m_tRelay.Start(SiteToml(tSite), bStatus)) << m_tRelay.Error();
    }

    // A client that said HELLO and logged in.
    void LoggedIn(CRawClient& tClient, const std::string& strUser = "alice", const std::string& strPassword = "secret")
    {
        // An ASSERT that fails in these helpers leaves the helper, not the test that called it, so
        // the test goes on and may report further failures.
        ASSERT_TRUE(tClient.Connect(m_tRelay.Port()));
        ASSERT_TRUE(tClient.Hello());
        TMsg tReply;
        ASSERT_TRUE(tClient.Login(strUser, strPassword, &tReply));
        ASSERT_EQ(tReply.tHead.iResult, 0);
    }

    // Opens a channel and reads the reply.
    void Open(CRawClient& tClient, uint32_t uChannel, uint8_t byStream, const std::string& strDevId = "")
    {
        // The command names alice whoever is logged in, so the test that opens a channel as bob
        // sends its own "OPEN".
        ASSERT_TRUE(tClient.SendCommand("OPEN", uChannel, "alice", "secret", 0, strDevId, byStream));
        TMsg tReply;
        ASSERT_TRUE(tClient.ReadMessage("OPEN", &tReply));
        ASSERT_EQ(tReply.tHead.iResult, 0);
        ASSERT_EQ(tReply.tFrame.uParam, uChannel);
    }

    CTestRelay m_tRelay;
};

// The sequence number of a frame packet (-1 for a head).
int64_t Sequence(const TMsg& tMsg)
{
    if (tMsg.tFrame.uCode == Media::kTagHead) {
        return -1;
    }
    Media::TFrameHeader tHeader;
    // A packet that does not parse is reported as a failure here, besides whatever the caller
    // makes of the number.
    EXPECT_EQ(Media::ParseFrameHeader(tMsg.vecPayload.data(), tMsg.vecPayload.size(), &tHeader), Media::MEDIA_OK);
    return tHeader.uSequence;
}

uint16_t HeadWidth(const TMsg& tMsg)
{
    Media::TStreamHead tHead;
    EXPECT_EQ(Media::ParseStreamHead(tMsg.vecPayload.data(), tMsg.vecPayload.size(), &tHead), Media::MEDIA_OK);
    return tHead.wWidth;
}

}  // namespace

TEST_F(RelayProtocol, LoginAnswersTheChallengeOnlyForAGoodAccount)
{
    StartRelay();
    struct {
        const char* szUser;
        const char* szPassword;
        int32_t iResult;
    } const kCases[] = {
        {"alice", "secret", 0},
        {"ALICE", "secret", 0},   // user names as the SDK compares them
        {"alice", "Secret", 1},   // passwords byte for byte
        {"nobody", "secret", 1},  // an unknown user reads like a wrong password
        {"", "", 1},
    };
    // Each case has a connection of its own, so a login that succeeded before cannot influence the
    // next answer.
    for (const auto& tCase : kCases) {
        CRawClient tClient;
        ASSERT_TRUE(tClient.Connect(m_tRelay.Port()));
        ASSERT_TRUE(tClient.Hello());
        TMsg tReply;
        ASSERT_TRUE(tClient.Login(tCase.szUser, tCase.szPassword, &tReply, 0xDEADBEEFu)) << tCase.szUser;
        EXPECT_EQ(tReply.tHead.iResult, tCase.iResult) << tCase.szUser << "/" << tCase.szPassword;
        if (tCase.iResult == 0) {
            // The product is taken in 32 bits and wraps around, as the field in the head has no
            // room for more.
            EXPECT_EQ(tReply.tHead.uChallenge, 0xDEADBEEFu * kKey);
            EXPECT_NE(tReply.Body().find("<DvrList>"), std::string::npos);
        } else {
            // No answer to the challenge and no list for a refused login.
            EXPECT_EQ(tReply.tHead.uChallenge, 0u);
            EXPECT_EQ(tReply.vecPayload.size(), Proto::kNetMsgHeadSize);
        }
    }
}

TEST_F(RelayProtocol, DeviceListHasBothFormsAndOnlyGrantedDvrs)
{
    StartRelay();
    CRawClient tAlice;
    ASSERT_TRUE(tAlice.Connect(m_tRelay.Port()));
    ASSERT_TRUE(tAlice.Hello());
    TMsg tReply;
    ASSERT_TRUE(tAlice.Login("alice", "secret", &tReply));
    const std::string strList = tReply.Body();
    // DVR-1 is in the encoder form, with EncoderID and DeviceID; DVR-2 is in the index form, with
    // DevIdx and Name. One list carries both.
    EXPECT_NE(strList.find("<Dvr Mobile=\"1\" EncoderID=\"1\" DeviceID=\"DVR-1\""), std::string::npos) << strList;
    EXPECT_NE(strList.find("<Dvr Mobile=\"1\" DevIdx=\"2\" Name=\"DVR-2\""), std::string::npos) << strList;
    // The caption is configured as "Hall & stairs". In the XML the ampersand has to be escaped, or
    // the client could not parse the list.
    EXPECT_NE(strList.find("<Item Value=\"1\" SM=\"1\" Caption=\"Hall &amp; stairs\"/>"), std::string::npos);
    EXPECT_NE(strList.find("<Item Value=\"2\" SM=\"0\" Caption=\"\"/>"), std::string::npos) << "disabled: SM 0";
    // "DLST" answers with the same list.
    ASSERT_TRUE(tAlice.SendCommand("DLST", 0));
    TMsg tList;
    ASSERT_TRUE(tAlice.ReadMessage("DLST", &tList));
    EXPECT_EQ(tList.tHead.iResult, 0);
    // The whole text is compared, so both commands have to give the DVRs in the same order and
    // with the same attributes.
    EXPECT_EQ(tList.Body(), strList);

    CRawClient tBob;
    ASSERT_TRUE(tBob.Connect(m_tRelay.Port()));
    ASSERT_TRUE(tBob.Hello());
    ASSERT_TRUE(tBob.Login("bob", "hunter2", &tReply));
    EXPECT_EQ(tReply.Body().find("DVR-1"), std::string::npos) << "bob is not granted DVR-1";
    EXPECT_NE(tReply.Body().find("DVR-2"), std::string::npos);
    // Nor can he open it.
    ASSERT_TRUE(tBob.SendCommand("OPEN", kChannel11, "bob", "hunter2"));
    ASSERT_TRUE(tBob.ReadMessage("OPEN", &tReply));
    // A DVR that is not granted gives the same result, 6, as one that does not exist, which the
    // device command test asks for with DVR number 9.
    EXPECT_EQ(tReply.tHead.iResult, 6);
}

TEST_F(RelayProtocol, AnotherAccountOnTheConnectionLosesWhatTheFirstOpened)
{
    StartRelay();
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d1c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    CRawClient tClient;
    LoggedIn(tClient);
    Open(tClient, kChannel11, 0);
    TMsg tMsg;
    // Reading the head off first matters: otherwise the last check would find it and take it for
    // data sent to bob.
    ASSERT_TRUE(tClient.ReadData(&tMsg));  // the head
    ASSERT_TRUE(tClient.Login("bob", "hunter2", &tMsg));
    ASSERT_EQ(tMsg.tHead.iResult, 0);
    EXPECT_EQ(tMsg.Body().find("DVR-1"), std::string::npos);
    // The login reply has arrived, so the change of account is done before these frames are
    // emitted.
    ptSource->EmitGop();
    EXPECT_FALSE(tClient.ReadData(&tMsg, 300)) << "bob is not granted DVR-1";
}

TEST_F(RelayProtocol, FailedLoginsAreLimitedPerAddress)
{
    TSite tSite;
    // The block lasts 600 s, far longer than the test, so it cannot run out between the refusals.
    tSite.strLimits = "login_failures = 3\nlogin_block_s = 600\n";
    StartRelay(tSite);
    CRawClient tClient;
    ASSERT_TRUE(tClient.Connect(m_tRelay.Port()));
    ASSERT_TRUE(tClient.Hello());
    TMsg tReply;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tClient.Login("alice", "guess" + std::to_string(i), &tReply));
        // The third failure still gets the answer for a wrong password; the block shows from the
        // next login on.
        EXPECT_EQ(tReply.tHead.iResult, 1);
    }
    // Refused now even with the right password, on a new connection too.
    ASSERT_TRUE(tClient.Login("alice", "secret", &tReply));
    EXPECT_EQ(tReply.tHead.iResult, 2);
    EXPECT_EQ(tReply.tHead.uChallenge, 0u);
    CRawClient tOther;
    ASSERT_TRUE(tOther.Connect(m_tRelay.Port()));
    ASSERT_TRUE(tOther.Hello());
    ASSERT_TRUE(tOther.Login("bob", "hunter2", &tReply));
    // Neither bob nor this connection has failed before: the failures are counted for the address
    // they share.
    EXPECT_EQ(tReply.tHead.iResult, 2);
}

TEST_F(RelayProtocol, NothingButLoginIsServedBeforeALogin)
{
    StartRelay();
    CRawClient tClient;
    ASSERT_TRUE(tClient.Connect(m_tRelay.Port()));
    ASSERT_TRUE(tClient.Hello());
    // Every other command, with an account in its head, is ignored: no
    // answer, no stream, no logout...
    for (const char* szCode : {"DLST", "FR_I", "CLOS", "EVET", "YTCT", "MXCT", "LOGO", "XXXX"}) {
        // No answer is awaited here. The relay handles the commands of a connection in order, so
        // an answer to one of these would arrive ahead of the refusal read below.
        ASSERT_TRUE(tClient.SendCommand(szCode, kChannel11, "alice", "secret")) << szCode;
    }
    // ...and "OPEN" is refused, so the first thing that comes is its refusal.
    ASSERT_TRUE(tClient.SendCommand("OPEN", kChannel11, "alice", "secret"));
    TMsg tMsg;
    ASSERT_TRUE(tClient.Read(&tMsg));
    EXPECT_EQ(tMsg.Code(), "OPEN") << "nothing is served before a login";
    // 5 says that nobody is logged in, in contrast to 6 for a channel that a known account may not
    // open.
    EXPECT_EQ(tMsg.tHead.iResult, 5);
    // And a client that does not log in is dropped after the login time-out.
    EXPECT_TRUE(tClient.WaitClosed(10000));
}

TEST_F(RelayProtocol, GarbageHugeLengthsAndBrokenFramesDropOnlyThatClient)
{
    StartRelay();
    struct TCase {
        const char* szName;
        std::vector<uint8_t> vecBytes;
        bool bHelloFirst;
    };
    std::vector<TCase> vecCases;
    const std::string strHttp = "GET / HTTP/1.1\r\n\r\n";
    vecCases.push_back({"text", std::vector<uint8_t>(strHttp.begin(), strHttp.end()), false});
    // A message header claiming 2 GiB of payload.
    std::vector<uint8_t> vecHuge(Wire::kHeaderSize);
    // 0x80000000 is 2 to the power of 31. Only the header is sent, so the relay has to act on the
    // length it claims, without waiting for a payload that does not come.
    Wire::EncodeMessageHeader(1, Proto::kClassMsg, Proto::kCodeLogi, 0, 0, 0x80000000u, vecHuge.data());
    vecCases.push_back({"2 GiB length", vecHuge, true});
    vecCases.push_back({"message before HELLO", vecHuge, false});
    // A command shorter than the 208-byte head.
    const uint8_t abyShort[10] = {};
    // The frame itself is well formed and its length is true; what is wrong is that 10 bytes
    // cannot hold a command's head.
    const std::vector<uint8_t> vecShort =
        Wire::BuildMessageFrame(1, Proto::kClassMsg, Proto::kCodeLogi, 0, 0, abyShort, sizeof(abyShort));
    vecCases.push_back({"command without head", vecShort, true});
    // A second HELLO.
    Wire::THello tHello{1, 1, Wire::kDefaultMaxPayload, 1000, 0};
    std::vector<uint8_t> vecHello(Wire::kHelloFrameSize);
    Wire::EncodeHelloFrame(tHello, vecHello.data());
    vecCases.push_back({"second HELLO", vecHello, true});

    for (const TCase& tCase : vecCases) {
        CRawClient tBad;
        ASSERT_TRUE(tBad.Connect(m_tRelay.Port()));
        if (tCase.bHelloFirst) {
            ASSERT_TRUE(tBad.Hello());
        }
        // The broken bytes are sent in one go, after a proper HELLO where the case asks for one,
        // so that the relay gets as far as the check in question.
        ASSERT_TRUE(tBad.SendRaw(tCase.vecBytes.data(), tCase.vecBytes.size()));
        EXPECT_TRUE(tBad.WaitClosed(5000)) << tCase.szName;
    }
    CRawClient tGood;
    LoggedIn(tGood);
    // One session is the good client's, so those of the bad ones were removed and not just cut
    // off.
    EXPECT_EQ(m_tRelay.Server().SessionCount(), 1u);
}

TEST_F(RelayProtocol, OpenRepliesThenSendsTheHeadAndTheGroupFromItsKeyFrame)
{
    StartRelay();
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d1c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    for (int i = 0; i < 14; ++i) {  // key frames at 0 and 10
        ptSource->EmitNext();
    }
    CRawClient tClient;
    LoggedIn(tClient);
    ASSERT_TRUE(tClient.SendCommand("OPEN", kChannel11, "alice", "secret", 0, "DVR-1", 0));
    TMsg tMsg;
    // Read takes whatever comes next, so this also proves that the reply travels before the
    // stream's head. A client needs it first to know that the data is for a channel it has open.
    ASSERT_TRUE(tClient.Read(&tMsg));
    ASSERT_EQ(tMsg.Code(), "OPEN");
    EXPECT_EQ(tMsg.tHead.iResult, 0);
    EXPECT_EQ(Proto::HeadText(tMsg.tHead.szDevID, 64), "DVR-1");
    ASSERT_TRUE(tClient.Read(&tMsg));
    EXPECT_EQ(tMsg.tFrame.uClass, Proto::kClassData);
    EXPECT_EQ(tMsg.tFrame.uCode, Media::kTagHead);
    EXPECT_EQ(tMsg.tFrame.uParam, kChannel11);
    EXPECT_EQ(tMsg.tFrame.uStream, Media::kStreamKind);
    EXPECT_EQ(HeadWidth(tMsg), 704);
    // The current group: from the key frame numbered 10 to now, at once.
    for (int64_t iSeq = 10; iSeq < 14; ++iSeq) {
        ASSERT_TRUE(tClient.ReadData(&tMsg));
        EXPECT_EQ(tMsg.tFrame.uCode, iSeq == 10 ? Media::kTagIFrame : Media::kTagPFrame);
        EXPECT_EQ(Sequence(tMsg), iSeq);
    }
    // Then live, at the source's pace.
    ptSource->EmitNext();
    ASSERT_TRUE(tClient.ReadData(&tMsg));
    EXPECT_EQ(Sequence(tMsg), 14);

    // "FR_I": the kept group again, from its key frame, which says that the
    // stream starts over there; the live frames follow on from the group.
    ASSERT_TRUE(tClient.SendCommand("FR_I", kChannel11, "alice", "secret", 0, "DVR-1", 0));
    // Frame 14 has joined the kept group by now, so 10 to 14 come again. Frame 15 is emitted when
    // those have been read, and has to follow without a gap or a repeat.
    for (int64_t iSeq = 10; iSeq < 16; ++iSeq) {
        if (iSeq == 15) {
            ptSource->EmitNext();
        }
        ASSERT_TRUE(tClient.ReadData(&tMsg));
        Media::TFrameHeader tHeader;
        ASSERT_EQ(Media::ParseFrameHeader(tMsg.vecPayload.data(), tMsg.vecPayload.size(), &tHeader), Media::MEDIA_OK);
        EXPECT_EQ(tHeader.uSequence, iSeq);
        // Only frame 10 may carry the flag. On a later frame it would tell the decoder to start
        // over where it cannot.
        EXPECT_EQ((tHeader.byFlags & Media::FLAG_DISCONTINUITY) != 0, iSeq == 10) << "frame " << iSeq;
    }

    // "CLOS": nothing more of that channel.
    ASSERT_TRUE(tClient.SendCommand("CLOS", kChannel11, "alice", "secret", 0, "DVR-1", 0));
    ASSERT_TRUE(tClient.SendCommand("DLST", 0));
    ASSERT_TRUE(tClient.ReadMessage("DLST", &tMsg));  // the close was handled before it
    ptSource->EmitGop();
    // No data for 300 ms is taken as proof, since a whole group was emitted after the close had
    // been handled.
    EXPECT_FALSE(tClient.ReadData(&tMsg, 300));
}

TEST_F(RelayProtocol, StreamFlagSelectsMainOrSubStream)
{
    StartRelay();
    for (const char* szLabel : {"d1c1-main", "d1c1-sub", "d1c2-main"}) {
        CFakeSource* ptSource = CFakeRegistry::Get().Wait(szLabel);
        ASSERT_NE(ptSource, nullptr);
        // The head has to exist before the clients open the channels, as it is what each case
        // reads its width from.
        ptSource->SetOnline(true);
        ptSource->EmitHead();
        ptSource->EmitNext();
    }
    struct {
        uint32_t uChannel;
        uint8_t byStream;
        uint16_t wWidth;
    } const kCases[] = {
        {kChannel11, 0, 704},
        {kChannel11, 1, 352},
        {kChannel12, 1, 352},  // no sub stream configured: the main stream (352 wide)
    };
    for (const auto& tCase : kCases) {
        // A new client for each case, so the first data it reads is the head of the stream just
        // opened and not a packet of the previous one.
        CRawClient tClient;
        LoggedIn(tClient);
        Open(tClient, tCase.uChannel, tCase.byStream);
        TMsg tMsg;
        ASSERT_TRUE(tClient.ReadData(&tMsg));
        ASSERT_EQ(tMsg.tFrame.uCode, Media::kTagHead);
        EXPECT_EQ(HeadWidth(tMsg), tCase.wWidth) << tCase.uChannel << "/" << int(tCase.byStream);
    }
}

TEST_F(RelayProtocol, TwoClientsOfOneChannelShareOneReader)
{
    StartRelay();
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d2c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    CRawClient tA, tB;
    LoggedIn(tA);
    LoggedIn(tB, "bob", "hunter2");
    Open(tA, kChannel21, 0);
    ASSERT_TRUE(tB.SendCommand("OPEN", kChannel21, "bob", "hunter2"));
    TMsg tMsg;
    ASSERT_TRUE(tB.ReadMessage("OPEN", &tMsg));
    ASSERT_EQ(tMsg.tHead.iResult, 0);
    // Both channels are open by now, so both clients are due all frames from 0 on. Twelve of them
    // run past the key frame at 10 into a second group.
    for (int i = 0; i < 12; ++i) {
        ptSource->EmitNext();
    }
    // The clients are read one after the other; what is meant for the second waits until the first
    // is done.
    for (CRawClient* ptClient : {&tA, &tB}) {
        ASSERT_TRUE(ptClient->ReadData(&tMsg));
        EXPECT_EQ(tMsg.tFrame.uCode, Media::kTagHead);
        for (int64_t iSeq = 0; iSeq < 12; ++iSeq) {
            ASSERT_TRUE(ptClient->ReadData(&tMsg));
            EXPECT_EQ(Sequence(tMsg), iSeq);
        }
    }
    // One creation means that the source was neither opened again for the second client nor for
    // the second account.
    EXPECT_EQ(CFakeRegistry::Get().Created("d2c1-main"), 1);
}

TEST_F(RelayProtocol, SlowClientLosesWholeGroupsWhileAFastOneLosesNone)
{
    TSite tSite;
    // The queue holds about 130 frames, half a second at the pace below: room
    // for a fast reader that a loaded machine holds up now and then, and far
    // less than the 1.2 MB that the slow one never reads.
    tSite.strLimits = "client_queue_bytes = 524288\nsocket_send_buffer = 4096\n";
    TFakePlan tPlan;
    tPlan.tStream = MakeSyntheticStream(352, 288, 10, 4000, 10);
    // The plan is set before the relay starts, because the relay creates its sources then and the
    // double takes its stream from the plan.
    CFakeRegistry::Get().SetPlan("d2c1-main", tPlan);
    StartRelay(tSite, true);
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d2c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();

    CRawClient tFast, tSlow;
    LoggedIn(tFast);
    LoggedIn(tSlow);
    // Together with the small send buffer of the relay this keeps the kernel from holding much of
    // the stream, so that the backlog builds up in the relay's own queue.
    tSlow.SetReceiveBuffer(4096);
    Open(tFast, kChannel21, 0);
    Open(tSlow, kChannel21, 0);

    const int kFrames = 300;
    std::vector<int64_t> vecFast;
    // The fast client reads on a thread of its own while this one emits. vecFast belongs to that
    // thread until the join, so it needs no lock.
    std::thread tReader([&] {
        TMsg tMsg;
        // Ends with the 300th frame, or after 10 s without data, so that a lost frame fails the
        // size check below and does not hang the test.
        while (vecFast.size() < static_cast<size_t>(kFrames) && tFast.ReadData(&tMsg, 10000)) {
            if (tMsg.tFrame.uCode != Media::kTagHead) {
                vecFast.push_back(Sequence(tMsg));
            }
        }
    });
    // Frames 40 ms of media apart, four times faster than that: the fast
    // reader may fall up to 2 s of media (0.5 s) behind before it loses any.
    for (int i = 0; i < kFrames; ++i) {
        ptSource->EmitNext();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tReader.join();
    ASSERT_EQ(vecFast.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(vecFast[static_cast<size_t>(i)], i) << "the fast client loses nothing";
    }
    // The slow one read nothing meanwhile: it lost frames, and every gap ends
    // at a key frame (sequence numbers of key frames are multiples of 10).
    std::vector<std::pair<int64_t, uint32_t>> vecSlow;
    TMsg tMsg;
    // The slow client starts to read when all frames have been emitted; 500 ms of silence mean
    // that the relay has nothing left for it.
    while (tSlow.ReadData(&tMsg, 500)) {
        if (tMsg.tFrame.uCode != Media::kTagHead) {
            vecSlow.emplace_back(Sequence(tMsg), tMsg.tFrame.uCode);
        }
    }
    ASSERT_FALSE(vecSlow.empty());
    EXPECT_LT(vecSlow.size(), static_cast<size_t>(kFrames));
    for (size_t i = 1; i < vecSlow.size(); ++i) {
        // For example, 30 may follow 17, as 30 is a key frame, but not 31, which would need the
        // missing 30 to be decoded.
        if (vecSlow[i].first != vecSlow[i - 1].first + 1) {
            EXPECT_EQ(vecSlow[i].second, Media::kTagIFrame) << "resumed at frame " << vecSlow[i].first;
            EXPECT_EQ(vecSlow[i].first % 10, 0);
        }
    }
    const std::string strStatus = HttpGet(m_tRelay.StatusPort(), "/metrics");
    EXPECT_GT(Metric(strStatus, "kavra_relay_frames_dropped_total{reason=\"slow_client\"}"), 0) << strStatus;
}

TEST_F(RelayProtocol, ClientThatStopsReadingIsDroppedAndOthersGoOn)
{
    TSite tSite;
    // The queue holds about three of the 20000-byte frames, so the stuck client is behind almost
    // at once, and its write has to stand still for 1 s before it is dropped.
    tSite.strLimits = "client_queue_bytes = 65536\nsocket_send_buffer = 4096\nwrite_stall_ms = 1000\n";
    TFakePlan tPlan;
    tPlan.tStream = MakeSyntheticStream(352, 288, 10, 20000, 10);
    // At a rate of its own the double emits frames without being told, so this test makes no calls
    // to emit them.
    tPlan.uFps = 100;
    CFakeRegistry::Get().SetPlan("d2c1-main", tPlan);
    StartRelay(tSite, true);
    CRawClient tStuck, tLive;
    LoggedIn(tStuck);
    tStuck.SetReceiveBuffer(4096);
    LoggedIn(tLive);
    Open(tStuck, kChannel21, 0);
    Open(tLive, kChannel21, 0);
    // tStuck never reads again (and so sends no heartbeat either).
    TMsg tMsg;
    ASSERT_TRUE(WaitFor([&] {
        // The live client is read while the test waits. Left alone it would fill its queue and
        // stall as well, and the relay would drop both.
        tLive.ReadData(&tMsg, 100);
        return m_tRelay.Server().SessionCount() == 1;
    }));
    uint64_t uSeen = 0;
    for (int i = 0; i < 20; ++i) {
        // Twenty packets in a row after the drop show that the live client was not disturbed by
        // the end of the other.
        uSeen += tLive.ReadData(&tMsg) ? 1 : 0;
    }
    EXPECT_EQ(uSeen, 20u);
    EXPECT_GE(Metric(HttpGet(m_tRelay.StatusPort(), "/metrics"), "kavra_relay_sessions_dropped_total"), 1);
}

TEST_F(RelayProtocol, ConnectionsBeyondTheLimitAreRefusedAndTheRestServed)
{
    // Relay and clients run in one process, so each connection costs two descriptors, and 500 of
    // them may pass the usual soft limit. It is raised as far as the hard limit allows.
    struct rlimit tLimit;
    getrlimit(RLIMIT_NOFILE, &tLimit);
    tLimit.rlim_cur = tLimit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &tLimit);
    TSite tSite;
    // The session limit alone: the bound of one address's connections that
    // have not logged in is out of the way (RelaySiege tests it).
    tSite.strLimits = "max_sessions = 300\nmax_unauthenticated_per_address = 1000\n";
    StartRelay(tSite);
    std::vector<std::unique_ptr<CRawClient>> vecClients;
    for (int i = 0; i < 500; ++i) {
        vecClients.emplace_back(new CRawClient());
        // The connection succeeds even for those over the limit, since the kernel completes it
        // before the relay decides. The refusal shows when HELLO gets no answer.
        ASSERT_TRUE(vecClients.back()->Connect(m_tRelay.Port())) << i;
    }
    int iServed = 0;
    int iRefused = 0;
    for (auto& ptrClient : vecClients) {
        // All clients stay in the vector, so no session ends early and makes room for another. 300
        // served and 200 refused are then exact numbers.
        if (ptrClient->Hello()) {
            ++iServed;
        } else {
            ++iRefused;
        }
    }
    EXPECT_EQ(iServed, 300);
    EXPECT_EQ(iRefused, 200);
    vecClients.clear();
    // The relay notices the closed connections in its own time. Waiting for 0 makes sure that the
    // last client is admitted because places were given back.
    ASSERT_TRUE(WaitFor([&] { return m_tRelay.Server().SessionCount() == 0; }));
    CRawClient tAfter;
    LoggedIn(tAfter);
}

TEST_F(RelayProtocol, ReloadTellsOnlyClientsWhoseListChanged)
{
    StartRelay();
    CRawClient tAlice, tBob;
    LoggedIn(tAlice);
    LoggedIn(tBob, "bob", "hunter2");
    TSite tSite;
    tSite.bExtraDvr = true;
    ASSERT_TRUE(m_tRelay.Reload(SiteToml(tSite))) << m_tRelay.Error();
    TMsg tMsg;
    // Alice is the only one granted DVR-4, so she is told that her list changed and fetches the
    // new one with "DLST".
    ASSERT_TRUE(tAlice.ReadMessage("DRCF", &tMsg));
    ASSERT_TRUE(tAlice.SendCommand("DLST", 0));
    ASSERT_TRUE(tAlice.ReadMessage("DLST", &tMsg));
    EXPECT_NE(tMsg.Body().find("DeviceID=\"DVR-4\""), std::string::npos);
    EXPECT_FALSE(tBob.ReadMessage("DRCF", &tMsg, 500)) << "bob's list is the same";
    // A source that existed before was kept, not opened again.
    EXPECT_EQ(CFakeRegistry::Get().Created("d1c1-main"), 1);
    // The new source was created once by the reload, while the count of the old one stayed at 1.
    EXPECT_EQ(CFakeRegistry::Get().Created("d4c0-main"), 1);
}

TEST_F(RelayProtocol, ReloadWithoutAnAccountEndsItsSessions)
{
    StartRelay();
    CRawClient tAlice, tBob;
    LoggedIn(tAlice);
    LoggedIn(tBob, "bob", "hunter2");
    TSite tSite;
    // The account is gone from the new configuration, although bob is still connected with a login
    // that was good.
    tSite.bBob = false;
    ASSERT_TRUE(m_tRelay.Reload(SiteToml(tSite))) << m_tRelay.Error();
    TMsg tMsg;
    // The client is told first and cut off afterwards, so it can tell this from a network failure.
    ASSERT_TRUE(tBob.ReadMessage("CDSC", &tMsg));
    EXPECT_TRUE(tBob.WaitClosed(5000));
    ASSERT_TRUE(tAlice.SendCommand("DLST", 0));
    EXPECT_TRUE(tAlice.ReadMessage("DLST", &tMsg)) << "alice goes on";
}

TEST_F(RelayProtocol, ReloadWhoseSourcesFailKeepsTheRunningConfiguration)
{
    StartRelay();
    TFakePlan tPlan;
    tPlan.bFailStart = true;
    // Set before the reload, because the double reads its plan when the relay starts it. DVR-4 is
    // the only new source, so it is the only one that can fail.
    CFakeRegistry::Get().SetPlan("d4c0-main", tPlan);
    TSite tSite;
    tSite.bExtraDvr = true;
    EXPECT_FALSE(m_tRelay.Reload(SiteToml(tSite)));
    // The error names the source by DVR, channel number and stream, and channel 0 is DVR-4's
    // "Gate".
    EXPECT_NE(m_tRelay.Error().find("DVR-4/0/main"), std::string::npos) << m_tRelay.Error();
    CRawClient tAlice;
    LoggedIn(tAlice);
    TMsg tMsg;
    ASSERT_TRUE(tAlice.SendCommand("DLST", 0));
    ASSERT_TRUE(tAlice.ReadMessage("DLST", &tMsg));
    // The new list was valid for the most part, but a reload is taken whole or not at all: alice
    // can log in as before and sees nothing of DVR-4.
    EXPECT_EQ(tMsg.Body().find("DVR-4"), std::string::npos);
}

TEST_F(RelayProtocol, SourceThatFailsAndReturnsIsAnnouncedAndPlaysAgain)
{
    StartRelay();
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d2c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    CRawClient tAlice;
    LoggedIn(tAlice);
    TMsg tMsg;
    Open(tAlice, kChannel21, 0);
    ptSource->EmitGop();
    ASSERT_TRUE(tAlice.ReadData(&tMsg));  // head
    ASSERT_TRUE(tAlice.ReadData(&tMsg));  // key frame

    ptSource->SetOnline(false, "camera unplugged");
    // The message names the DVR in its head, so the client need not ask which of its devices went
    // away.
    ASSERT_TRUE(tAlice.ReadMessage("DVDS", &tMsg));
    EXPECT_EQ(Proto::HeadText(tMsg.tHead.szDevID, 64), "DVR-2");
    ASSERT_TRUE(tAlice.SendCommand("DLST", 0));
    ASSERT_TRUE(tAlice.ReadMessage("DLST", &tMsg));
    // The DVR stays in the list and is marked as offline, since the account is still granted it.
    EXPECT_NE(tMsg.Body().find("Name=\"DVR-2\" Online=\"0\""), std::string::npos) << tMsg.Body();

    ptSource->SetOnline(true, "back");
    ASSERT_TRUE(tAlice.ReadMessage("DVLG", &tMsg));
    // The channel that stayed open plays again: a new head, then a key frame.
    ptSource->EmitHead();
    ptSource->EmitGop();
    // The head has to come again before any picture, as the source may return with another size.
    // The client sent no second "OPEN" for it.
    ASSERT_TRUE(tAlice.ReadData(&tMsg));
    EXPECT_EQ(tMsg.tFrame.uCode, Media::kTagHead);
    ASSERT_TRUE(tAlice.ReadData(&tMsg));
    EXPECT_EQ(tMsg.tFrame.uCode, Media::kTagIFrame);
}

TEST_F(RelayProtocol, StreamRelayTakesTheAccountFromTheOpenHead)
{
    TSite tSite;
    tSite.strRole = "stream";
    StartRelay(tSite);
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d1c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    ptSource->EmitNext();

    CRawClient tClient;
    ASSERT_TRUE(tClient.Connect(m_tRelay.Port()));
    ASSERT_TRUE(tClient.Hello());
    TMsg tMsg;
    ASSERT_TRUE(tClient.Login("alice", "secret", &tMsg));
    // Result 4 is not counted as a wrong password and leaves the connection open, so the "OPEN"
    // commands below can use it.
    EXPECT_EQ(tMsg.tHead.iResult, 4) << "a stream relay takes no logins";
    ASSERT_TRUE(tClient.SendCommand("OPEN", kChannel11, "alice", "wrong", 0, "DVR-1", 0));
    ASSERT_TRUE(tClient.ReadMessage("OPEN", &tMsg));
    // In this role "OPEN" checks the password itself and answers as a login would. One failure
    // does not end the connection, and the next command succeeds with the right password.
    EXPECT_EQ(tMsg.tHead.iResult, 1);
    ASSERT_TRUE(tClient.SendCommand("OPEN", kChannel11, "alice", "secret", 0, "DVR-1", 0));
    ASSERT_TRUE(tClient.ReadMessage("OPEN", &tMsg));
    EXPECT_EQ(tMsg.tHead.iResult, 0);
    ASSERT_TRUE(tClient.ReadData(&tMsg));
    EXPECT_EQ(tMsg.tFrame.uCode, Media::kTagHead);
    ASSERT_TRUE(tClient.ReadData(&tMsg));
    EXPECT_EQ(tMsg.tFrame.uCode, Media::kTagIFrame);
}

TEST_F(RelayProtocol, DeviceCommandsAreAcceptedWithoutDeviceControl)
{
    StartRelay();
    CRawClient tClient;
    LoggedIn(tClient);
    // A body that is too short gives 7, as for "YTCT" with 4 bytes where 24 are accepted, and an
    // unknown DVR gives 6. The others are answered with 0, though there is no device behind the
    // double.
    struct {
        const char* szCode;
        uint32_t uChannel;
        uint8_t bySubType;
        size_t uBody;
        int32_t iResult;
    } const kCases[] = {
        {"EVET", kChannel11, 0x38, 0, 0},  {"EVET", kChannel11, 0x44, 6, 0}, {"YTCT", kChannel11, 0, 24, 0},
        {"MXCT", kChannel12, 0, 12, 0},    {"YTCT", kChannel11, 0, 4, 7},    {"MXCT", (9u << 8) | 1u, 0, 12, 6},
    };
    for (const auto& tCase : kCases) {
        std::vector<uint8_t> vecBody(tCase.uBody, 'a');
        // Calling back() on an empty vector is undefined, and the first case has no body. The
        // others end in a zero, like a C string.
        if (!vecBody.empty()) {
            vecBody.back() = 0;
        }
        ASSERT_TRUE(tClient.SendCommand(tCase.szCode, tCase.uChannel, "alice", "secret", 0, "", tCase.bySubType,
                                        vecBody));
        TMsg tMsg;
        ASSERT_TRUE(tClient.ReadMessage(tCase.szCode, &tMsg)) << tCase.szCode;
        EXPECT_EQ(tMsg.tHead.iResult, tCase.iResult) << tCase.szCode << " " << tCase.uBody;
        // The reply repeats the channel even when the command is refused, so a client with several
        // commands under way can match them.
        EXPECT_EQ(tMsg.tFrame.uParam, tCase.uChannel);
    }
}

TEST_F(RelayProtocol, LogoutEndsTheSession)
{
    StartRelay();
    CRawClient tClient;
    LoggedIn(tClient);
    ASSERT_TRUE(tClient.SendCommand("LOGO", 0));
    TMsg tMsg;
    ASSERT_TRUE(tClient.Read(&tMsg));
    // The goodbye is a frame type of its own and no message with a code, so the type is what is
    // compared. It comes before the connection closes.
    EXPECT_EQ(tMsg.tFrame.byType, Wire::FRAME_BYE);
    EXPECT_TRUE(tClient.WaitClosed(5000));
}

TEST_F(RelayProtocol, StatusEndpointCountsSessionsFramesAndSources)
{
    StartRelay(TSite(), true);
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d2c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    CRawClient tClient;
    LoggedIn(tClient);
    Open(tClient, kChannel21, 0);
    ptSource->EmitGop();
    TMsg tMsg;
    ASSERT_TRUE(tClient.ReadData(&tMsg));
    // The two packets are the head and the key frame, so at least one frame has reached the client
    // before the counters are read.
    ASSERT_TRUE(tClient.ReadData(&tMsg));
    std::string strText;
    ASSERT_TRUE(WaitFor([&] {
        // Polled, because the client may have a frame before the relay has counted it. The text of
        // the last round is kept, so all checks below look at one snapshot.
        strText = HttpGet(m_tRelay.StatusPort(), "/metrics");
        return Metric(strText, "kavra_relay_frames_sent_total") >= 1;
    }));
    EXPECT_EQ(Metric(strText, "kavra_relay_sessions"), 1);
    EXPECT_EQ(Metric(strText, "kavra_relay_sessions_logged_in"), 1);
    EXPECT_EQ(Metric(strText, "kavra_relay_channels_watched"), 1);
    EXPECT_GT(Metric(strText, "kavra_relay_bytes_sent_total"), 0);
    EXPECT_EQ(Metric(strText, "kavra_relay_source_online{dvr=\"DVR-2\",channel=\"1\",stream=\"main\"}"), 1);
    // This source was never set online, and it is still listed, with 0, so that a monitor can tell
    // an offline source from a missing one.
    EXPECT_EQ(Metric(strText, "kavra_relay_source_online{dvr=\"DVR-1\",channel=\"1\",stream=\"sub\"}"), 0);
    EXPECT_EQ(Metric(strText, "kavra_relay_dvr_online{dvr=\"DVR-2\"}"), 1);
    EXPECT_EQ(Metric(strText, "kavra_relay_logins_total{result=\"ok\"}"), 1);
    EXPECT_EQ(HttpGet(m_tRelay.StatusPort(), "/nothing"), "");
}

// "FR_I" sends a group again at once when the channel had none from this
// client lately; a burst of them sends one more group when the interval is
// over, and nothing else.
TEST_F(RelayProtocol, FrameRequestsAreServedAtOnceAndBoundedPerChannel)
{
    StartRelay();
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("d1c1-main");
    ASSERT_NE(ptSource, nullptr);
    ptSource->SetOnline(true);
    ptSource->EmitHead();
    for (int i = 0; i < 14; ++i) {  // the kept group: 10 to 13
        ptSource->EmitNext();
    }
    CRawClient tClient;
    LoggedIn(tClient);
    Open(tClient, kChannel11, 0, "DVR-1");
    TMsg tMsg;
    ASSERT_TRUE(tClient.ReadData(&tMsg));  // the head
    for (int i = 0; i < 4; ++i) {
        // Reads the group sent on opening, 10 to 13, so that whatever comes later is the answer to
        // a request.
        ASSERT_TRUE(tClient.ReadData(&tMsg));
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        // All 50 are sent before anything is read, so they reach the relay as one burst, well
        // within the interval.
        ASSERT_TRUE(tClient.SendCommand("FR_I", kChannel11, "alice", "secret", 0, "DVR-1", 0));
    }
    // The first at once.
    ASSERT_TRUE(tClient.ReadData(&tMsg, 500));
    EXPECT_EQ(Sequence(tMsg), 10);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    std::vector<int64_t> vecSeq;
    // The silence allowed has to be longer than the relay's interval, or the loop would end before
    // the deferred group arrives.
    while (tClient.ReadData(&tMsg, 1500)) {
        vecSeq.push_back(Sequence(tMsg));
    }
    // 11 to 13 complete the first group, whose key frame was read above; the second starts again
    // at 10.
    EXPECT_EQ(vecSeq, (std::vector<int64_t>{11, 12, 13, 10, 11, 12, 13})) << "two groups for 50 requests";
    const TMetrics& tMetrics = m_tRelay.Server().Metrics();
    // The first request is served at once and the second deferred, then served as well, which
    // makes 2. The other 48 are merged into the one that waits: 2 + 48 = 50.
    EXPECT_EQ(tMetrics.uFrameRequestsServed.load(), 2u);
    EXPECT_EQ(tMetrics.uFrameRequestsDeferred.load(), 1u);
    EXPECT_EQ(tMetrics.uFrameRequestsMerged.load(), 48u);
    // A while later, a request is served at once again.
    ASSERT_TRUE(tClient.SendCommand("FR_I", kChannel11, "alice", "secret", 0, "DVR-1", 0));
    ASSERT_TRUE(tClient.ReadData(&tMsg, 500));
    // The loop above ended after 1500 ms without data, so the interval since the last group is
    // over and this request does not have to wait.
    EXPECT_EQ(Sequence(tMsg), 10);
}
