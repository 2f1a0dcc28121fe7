// SPDX-License-Identifier: Apache-2.0
// Login replies, the device list and the server's messages.
#include "tests/netsdk/SdkFixture.h"

#include "proto/ByteOrder.h"
#include "tests/proto/DocExamples.h"

using namespace sdktest;
using doubles::TPirlaDouble;
using doubles::TTervoCall;
using doubles::TTervoDouble;

namespace {

// Feeds server replies to a logged-in client and checks the application messages, the channel
// registry and the work log that result. Dvr, Item and List build the XML of a device list from
// raw attribute text. A typical test queues the connect result 31, which becomes the login's
// handle, logs in, queues replies on that handle and pumps the events. The login comes before its
// reply is built, because the right answer depends on the challenge of that login. TMsgRecorder
// then holds what the callback received, in order.
std::string Dvr(const std::string& strAttrs, const std::string& strItems)
{
    return "<Dvr " + strAttrs + "><Channel>" + strItems + "</Channel></Dvr>";
}

// An empty strSM leaves the attribute out, which differs from SM="0". The caption goes in as it
// is, so a test that wants markup characters must escape them itself.
std::string Item(int iValue, const std::string& strSM, const std::string& strCaption)
{
    return "<Item Value=\"" + std::to_string(iValue) + "\"" + (strSM.empty() ? "" : " SM=\"" + strSM + "\"") +
           " Caption=\"" + strCaption + "\"/>";
}

std::string List(const std::string& strDvrs) { return "<?xml version=\"1.0\"?><DvrList>" + strDvrs + "</DvrList>"; }

}  // namespace

TEST_F(SdkTest, LoginReplyReportsResultThenChannelsThenEnd)
{
    InitWithCallback();
    // Of five items two are reported. Items 6 and 7 drop out for SM="0" and for having no SM, and
    // the second DVR drops out whole because it has no Mobile attribute; an empty one is enough,
    // as the first DVR shows. The third DVR uses DevIdx and Name in place of EncoderID and
    // DeviceID.
    const std::string strList = List(Dvr("Mobile=\"\" EncoderID=\"3\" DeviceID=\"DVR&amp;1\"",
                                         Item(5, "1", "Gate &lt;A&gt;") + Item(6, "0", "off") + Item(7, "", "none")) +
                                     Dvr("EncoderID=\"4\" DeviceID=\"skipped\"", Item(1, "1", "x")) +
                                     Dvr("Mobile=\"1\" DevIdx=\"1\" Name=\"Second\"", Item(300, "2", "or'd")));
    const int32_t lLogin = LoginWithList(strList, 31);

    const std::vector<TMsg> vecMsgs = TMsgRecorder::Get().Msgs();
    ASSERT_EQ(vecMsgs.size(), 4u);
    EXPECT_EQ(vecMsgs[0].lCode, KAVRA_MSG_LOGIN);
    EXPECT_EQ(vecMsgs[0].lValue, 1);
    EXPECT_EQ(vecMsgs[1].lCode, KAVRA_MSG_CHANNEL);
    EXPECT_EQ(vecMsgs[1].lHandle, lLogin);
    EXPECT_EQ(vecMsgs[1].lSize, 132);
    // The code is the device number shifted left by 8, OR the item value: 3 << 8 is 768, and 768 |
    // 5 is 773.
    EXPECT_EQ(vecMsgs[1].tInfo.uChannel, 773u);
    EXPECT_STREQ(vecMsgs[1].tInfo.szCaption, "Gate <A>");
    EXPECT_STREQ(vecMsgs[1].tInfo.szDevID, "DVR&1");
    // A value above 255 runs into the device bits: 256 | 300 is still 300, because 300 already has
    // bit 8 set.
    EXPECT_EQ(vecMsgs[2].tInfo.uChannel, 300u) << "device 1 << 8 OR 300";
    EXPECT_STREQ(vecMsgs[2].tInfo.szDevID, "Second");
    EXPECT_EQ(vecMsgs[3].lCode, KAVRA_MSG_DEVLIST_END);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 2u);
    EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 2) << "one video output per channel";

    CNetChannelPtr ptrChannel = g_ptNetSdk->FindChannel(MakeChannelKey(31, 773));
    ASSERT_TRUE(ptrChannel);
    EXPECT_EQ(ptrChannel->GetNetCmd()->GetDevID(), "DVR&1");
    EXPECT_EQ(ptrChannel->GetNetCmd()->GetChannel(), 773u);
    EXPECT_EQ(ptrChannel->GetNetCmd()->GetHandle(), 31u);
    // 客户端登录成功
    EXPECT_NE(WorkLog().find("\xbf\xcd\xbb\xa7\xb6\xcb\xb5\xc7\xc2\xbc\xb3\xc9\xb9\xa6"), std::string::npos);
}

// The example messages of docs/command-protocol.md are what the SDK sends and
// what it takes, but for the challenge, which comes from the clock.
TEST_F(SdkTest, DocumentedMessagesAreTheOnesTheSdkSpeaks)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    const int32_t lLogin = KAVRA_Login("relay.test", 9000, "admin", "secret");
    std::vector<unsigned char> vecReply = protodoc::Example("command-protocol.md", "login-reply");
    ASSERT_GT(vecReply.size(), Kavra::Proto::kNetMsgHeadSize);
    // The answer changes with each run's challenge, so it is written over the bytes of the fixed
    // example; any other value would turn this into a refused login.
    Kavra::Proto::StoreLE32(&vecReply[Kavra::Proto::kChallengeOffset], GoodAnswer());
    TTervoDouble::Get().QueueMessage(31, Kavra::Proto::kCodeLogi, 0, vecReply);
    Pump();

    const std::vector<TMsg> vecMsgs = TMsgRecorder::Get().Msgs();
    ASSERT_EQ(vecMsgs.size(), 3u);
    EXPECT_EQ(vecMsgs[0].lCode, KAVRA_MSG_LOGIN);
    EXPECT_EQ(vecMsgs[0].lValue, 1);
    EXPECT_EQ(vecMsgs[1].lCode, KAVRA_MSG_CHANNEL);
    EXPECT_EQ(vecMsgs[1].tInfo.uChannel, 513u) << "DevIdx 2, Value 1";
    EXPECT_STREQ(vecMsgs[1].tInfo.szCaption, "Gate");
    EXPECT_STREQ(vecMsgs[1].tInfo.szDevID, "dvr-02");
    EXPECT_EQ(vecMsgs[2].lCode, KAVRA_MSG_DEVLIST_END);

    // Playing the channel is what makes the SDK send the "OPEN" that is compared below.
    ASSERT_NE(KAVRA_RealPlay(lLogin, 513, 1, 0, nullptr, nullptr), 0);
    const struct {
        const char* szCode;
        const char* szExample;
    } aSent[] = {{"LOGI", "login-request"}, {"OPEN", "open-request"}};
    for (const auto& tSent : aSent) {
        SCOPED_TRACE(tSent.szCode);
        const std::vector<TTervoCall> vecSends = TTervoDouble::Get().SendsOf(tSent.szCode);
        ASSERT_FALSE(vecSends.empty());
        std::vector<unsigned char> vecDoc = protodoc::Example("command-protocol.md", tSent.szExample);
        ASSERT_EQ(vecDoc.size(), Kavra::Proto::kNetMsgHeadSize);
        // Both requests carry the challenge of the current login. Once it is patched in, the whole
        // message must match byte for byte, unused fields included.
        Kavra::Proto::StoreLE32(&vecDoc[Kavra::Proto::kChallengeOffset], GetLoginChallenge());
        EXPECT_EQ(vecSends.back().vecData, vecDoc);
    }
    EXPECT_EQ(TTervoDouble::Get().SendsOf("OPEN").back().uParam, 513u);
}

TEST_F(SdkTest, WrongChallengeAnswerIsARefusal)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    // The list is well formed and has a channel to report, so the empty registry can only come
    // from the answer being off by one.
    TTervoDouble::Get().QueueMessage(31, Code("LOGI"), 0,
                                     doubles::MakeReply(0, GoodAnswer() + 1, "", List(Dvr("Mobile=\"1\"", Item(1, "1", "c")))));
    Pump();
    const std::vector<TMsg> vecMsgs = TMsgRecorder::Get().Msgs();
    ASSERT_EQ(vecMsgs.size(), 1u);
    EXPECT_EQ(vecMsgs[0].lCode, KAVRA_MSG_LOGIN);
    EXPECT_EQ(vecMsgs[0].lValue, 0);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 0u);
    // 客户端登录失败
    EXPECT_NE(WorkLog().find("\xbf\xcd\xbb\xa7\xb6\xcb\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc"), std::string::npos);
}

TEST_F(SdkTest, ChallengeKeyIsASetting)
{
    InitWithCallback();
    KAVRA_SetChallengeKey(0x1234567);
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    // The answer is the challenge times the key in 32-bit arithmetic. The first reply uses the
    // default key and is refused, the second uses the new one. The refusal does not end the login,
    // so both replies reach the callback.
    TTervoDouble::Get().QueueMessage(31, Code("LOGI"), 0,
                                     doubles::MakeReply(0, GetLoginChallenge() * Kavra::Proto::kDefaultChallengeKey));
    TTervoDouble::Get().QueueMessage(31, Code("LOGI"), 0, doubles::MakeReply(0, GetLoginChallenge() * 0x1234567u));
    Pump();
    const std::vector<TMsg> vecLogin = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_LOGIN);
    ASSERT_EQ(vecLogin.size(), 2u);
    EXPECT_EQ(vecLogin[0].lValue, 0) << "the old key no longer answers";
    EXPECT_EQ(vecLogin[1].lValue, 1);
    EXPECT_EQ(WorkLog().find("1234567"), std::string::npos) << "the key is never logged";
}

TEST_F(SdkTest, ShortRepliesAreSkippedAndExactHeadHasAnEmptyList)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    std::vector<unsigned char> vecShort = doubles::MakeReply(0, GoodAnswer());
    // At 207 bytes a reply is too short and is dropped whole, even with the right answer: neither
    // a login nor an open message comes of it.
    vecShort.resize(207);
    TTervoDouble::Get().QueueMessage(31, Code("LOGI"), 0, vecShort, false);
    TTervoDouble::Get().QueueMessage(31, Code("OPEN"), 0, vecShort, false);
    // Only this message is announced; the two short ones before it were queued silently, so a
    // single event has to get past them to reach it.
    TTervoDouble::Get().QueueMessage(31, Code("LOGI"), 0, doubles::MakeReply(0, GoodAnswer()), true);
    Pump();
    const std::vector<TMsg> vecMsgs = TMsgRecorder::Get().Msgs();
    ASSERT_EQ(vecMsgs.size(), 1u) << "the empty body is not a well-formed list: no 107";
    EXPECT_EQ(vecMsgs[0].lCode, KAVRA_MSG_LOGIN);
    EXPECT_EQ(vecMsgs[0].lValue, 1);
    // 解析登录的xml失败
    EXPECT_NE(WorkLog().find("\xbd\xe2\xce\xf6\xb5\xc7\xc2\xbc\xb5\xc4" "xml\xca\xa7\xb0\xdc"), std::string::npos);
}

TEST_F(SdkTest, ThreeWaitingMessagesAreHandledInOneEvent)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    // The fourth argument of the reply, the DVR id, and the message parameter, here channel 5,
    // both end up in the log line. A result of 0 is reported as 1 and the negative one below as 0.
    TTervoDouble::Get().QueueMessage(31, Code("OPEN"), 5, doubles::MakeReply(0, 0, "DVR-A"), false);
    TTervoDouble::Get().QueueMessage(31, Code("OPEN"), 6, doubles::MakeReply(-3, 0, "DVR-B"), false);
    TTervoDouble::Get().QueueMessage(31, Code("EVET"), 0, doubles::MakeReply(0, 0), false);
    // Two announcements stand for three messages. The first event drains the queue, so the number
    // of events need not match the number of messages.
    TTervoDouble::Get().PostMessageWaiting();
    TTervoDouble::Get().PostMessageWaiting();
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1);
    EXPECT_EQ(TTervoDouble::Get().WaitingMessages(), 0u);
    const std::vector<TMsg> vecOpen = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN);
    ASSERT_EQ(vecOpen.size(), 2u);
    EXPECT_EQ(vecOpen[0].lValue, 1);
    EXPECT_EQ(vecOpen[1].lValue, 0);
    const std::string strLog = WorkLog();
    // 客户端打开DVR[DVR-A]通道[5]成功 / 客户端打开DVR[DVR-B]通道[6]失败
    EXPECT_NE(strLog.find("DVR[DVR-A]\xcd\xa8\xb5\xc0[5]\xb3\xc9\xb9\xa6"), std::string::npos);
    EXPECT_NE(strLog.find("DVR[DVR-B]\xcd\xa8\xb5\xc0[6]\xca\xa7\xb0\xdc"), std::string::npos);
    TTervoDouble::Get().PostMessageWaiting();
    Pump();
    EXPECT_EQ(TMsgRecorder::Get().Msgs().size(), 2u) << "a later event finds nothing and does nothing";
}

TEST_F(SdkTest, RepliesAreReadWithinTheirBytes)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    // A DVR id that fills all 64 bytes without a NUL, and a body without one.
    std::vector<unsigned char> vecOpen = doubles::MakeReply(0, 0, std::string(64, 'Z'));
    TTervoDouble::Get().QueueMessage(31, Code("OPEN"), 1, vecOpen, false);
    const std::string strList = List(Dvr("Mobile=\"1\" EncoderID=\"2\" DeviceID=\"d\"", Item(1, "1", "c")));
    std::vector<unsigned char> vecLogin = doubles::MakeReply(0, GoodAnswer(), "", strList);
    TTervoDouble::Get().QueueMessage(31, Code("LOGI"), 0, vecLogin, true);
    Pump();
    // The closing bracket right after the 64th Z shows that reading stopped at the end of the
    // field and did not run on into the bytes behind it.
    EXPECT_NE(WorkLog().find("DVR[" + std::string(64, 'Z') + "]"), std::string::npos);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_CHANNEL).size(), 1u);
}

TEST_F(SdkTest, SameListTwiceCreatesNothingNewButReportsAgain)
{
    InitWithCallback();
    const std::string strList = List(Dvr("Mobile=\"1\" EncoderID=\"1\" DeviceID=\"d\"", Item(0, "1", "a") + Item(1, "1", "b")));
    const int32_t lLogin = LoginWithList(strList, 31);
    CNetChannelPtr ptrBefore = g_ptNetSdk->FindChannel(MakeChannelKey(31, 256));
    // The answer field is 0 here and the list is still taken: unlike a login reply, a "DLST" reply
    // is not refused for it.
    TTervoDouble::Get().QueueMessage(31, Code("DLST"), 0, doubles::MakeReply(0, 0, "", strList));
    Pump();
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 2u);
    // The same object must come back, not an equal new one, or a channel in use would lose its
    // state with each refresh of the list.
    EXPECT_EQ(g_ptNetSdk->FindChannel(MakeChannelKey(31, 256)), ptrBefore);
    // Two lists of two channels give four reports, although the registry holds two.
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_CHANNEL).size(), 4u);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 2u);
    EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 2);
    (void)lLogin;
}

TEST_F(SdkTest, HighBitChannelCodesAndLongTexts)
{
    InitWithCallback();
    // 8388609 is 0x800001; shifted left by 8 it is 0x80000100, and with item 2 the code is
    // 0x80000102, which uses the top bit.
    const std::string strList = List(Dvr("Mobile=\"1\" EncoderID=\"8388609\" DeviceID=\"" + std::string(80, 'i') + "\"",
                                         Item(2, "1", std::string(100, 'c'))));
    const int32_t lLogin = LoginWithList(strList, 31);
    const std::vector<TMsg> vecCh = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_CHANNEL);
    ASSERT_EQ(vecCh.size(), 1u);
    EXPECT_EQ(vecCh[0].tInfo.uChannel, 0x80000102u);
    // Texts that are too long are cut to 63 characters and still end in a NUL: 100 characters of
    // caption and 80 of device id both come out as 63.
    EXPECT_EQ(std::string(vecCh[0].tInfo.szCaption), std::string(63, 'c'));
    EXPECT_EQ(std::string(vecCh[0].tInfo.szDevID), std::string(63, 'i'));
    // The interface takes the code as a signed number, so this one is negative and must still find
    // its channel.
    EXPECT_NE(KAVRA_RealPlay(lLogin, static_cast<int32_t>(0x80000102u), 1, 0, nullptr, nullptr), 0);
}

TEST_F(SdkTest, ServerAnnouncementsRequestTheListOrDisconnect)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    // Forgets the calls made by the login, so that the counts below cover only what the
    // announcements cause.
    TTervoDouble::Get().ClearCalls();
    for (const char* szCode : {"DRCF", "DVLG", "DVDS"}) {
        TTervoDouble::Get().QueueMessage(31, Code(szCode), 0, doubles::MakeReply(0, 0), false);
    }
    TTervoDouble::Get().QueueMessage(99, Code("DRCF"), 0, doubles::MakeReply(0, 0), false);  // no such login
    // "CDSC" is acted on without any bytes at all, unlike the replies that need a full head. It is
    // queued last because it closes the connection the others refer to.
    TTervoDouble::Get().QueueMessage(31, Code("CDSC"), 0, {}, true);
    Pump();
    EXPECT_EQ(TTervoDouble::Get().SendsOf("DLST").size(), 1u) << "one request until its reply comes";
    EXPECT_EQ(TTervoDouble::Get().Count("Close"), 1u);
    // The login is still found under 31, its key in the registry, while its command has already
    // let go of the connection.
    EXPECT_EQ(g_ptNetSdk->FindLogin(31)->GetHandle(), 0u) << "the command keeps no handle";
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 1u) << "the login stays registered";
}

TEST_F(SdkTest, LostConnectionChangesNoRegistry)
{
    InitWithCallback();
    LoginWithList(List(Dvr("Mobile=\"1\" EncoderID=\"1\" DeviceID=\"d\"", Item(0, "1", "a"))), 31);
    // The loss is only reported, as a net state of 0. Login and channels stay until the
    // application logs out, which still succeeds on the dead connection and removes the channel.
    TTervoDouble::Get().PostDisconnected(31);
    Pump();
    const std::vector<TMsg> vecNet = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_NETSTATE);
    ASSERT_EQ(vecNet.size(), 1u);
    EXPECT_EQ(vecNet[0].lValue, 0);
    // 网络连接断开 without an address
    EXPECT_NE(WorkLog().find("[Info]:     \xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb6\xcf\xbf\xaa\r\n"), std::string::npos);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 1u);
    EXPECT_EQ(KAVRA_Logout(31), 1);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 0u);
}
