// SPDX-License-Identifier: Apache-2.0
// The command objects and the bytes of every message they send.
#include <functional>

#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using doubles::TTervoCall;
using doubles::TTervoDouble;

namespace {

// Drives relay command objects against a transport double and checks the calls and bytes that come
// out. The fixture creates the transport and empties the double's call list, and Attached() puts a
// fresh command on it with a given handle. A test then calls the command and reads the recorded
// calls back, as whole messages or as fields at fixed offsets: a 208-byte head, then the body. The
// double is one shared object, so a test that checks several rounds resets it between them.
// Commands are locals of the test bodies, so their destructors run, and may still send, before
// TearDown destroys the transport.
class NetCmdTest : public SdkTest {
protected:
    void SetUp() override
    {
        SdkTest::SetUp();
        TervoCreate(&m_ptTervo);
        // Whatever TervoCreate recorded is dropped here, because some tests expect a completely
        // empty call list or count calls from index 0.
        TTervoDouble::Get().ClearCalls();
    }
    void TearDown() override
    {
        TervoDestroy(&m_ptTervo);
        SdkTest::TearDown();
    }
    CNetCmdPtr Attached(NET_HANDLE hNet = 7)
    {
        CNetCmdPtr ptrCmd = CreateRelayNetCmd();
        ptrCmd->Attach(m_ptTervo, hNet);
        return ptrCmd;
    }
    ITervo* m_ptTervo = nullptr;
};

// Reads four bytes, low byte first, without a bounds check: uAt + 4 must not exceed the vector's
// size.
uint32_t U32(const std::vector<unsigned char>& vec, size_t uAt) { return Kavra::Proto::LoadLE32(&vec[uAt]); }

// Returns exactly uSize bytes, zeros included, so a comparison covers the padding after the text
// as well as the text. Like U32 it does not check the range.
std::string Field(const std::vector<unsigned char>& vec, size_t uAt, size_t uSize)
{
    return std::string(reinterpret_cast<const char*>(&vec[uAt]), uSize);
}

}  // namespace

TEST_F(NetCmdTest, HeadBytesOfEveryCommand)
{
    CNetCmdPtr ptrCmd = Attached(7);
    ptrCmd->SetAccount("admin", "pw");
    ptrCmd->SetDevice("DVR-1", 0x305);
    ptrCmd->SetStreamFlag(0);
    ptrCmd->OpenChannel();  // so that FR_I and CLOS are sent
    const uint32_t uChallenge = GetLoginChallenge();

    // One row holds a call and what it must produce. uMsgParam is the parameter handed to the
    // transport beside the message, while uHeadParam is the word at offset 128 inside the head;
    // the ZZZZ row gives them different values, so a mix-up shows.
    struct TCase {
        const char* szCode;
        std::function<int32_t()> fnSend;
        uint32_t uMsgParam;
        uint8_t bySubType;
        std::vector<unsigned char> vecBody;
        uint32_t uHeadParam;
        int32_t iHeadResult;
    };
    // Six little-endian words: 9, the channel 0x305 (bytes 5, 3, 0, 0), then 1, 2, 3 and a closing
    // 0. The channel comes from SetDevice, not from the call's arguments. With the head the
    // message is 208 + 24 = 232 bytes.
    const std::vector<unsigned char> vecDecoder = {9, 0, 0, 0, 5, 3, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    // Three words, the first of them 0, then the two arguments: 12 bytes, so 220 with the head.
    const std::vector<unsigned char> vecMatrix = {0, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0};
    const std::vector<TCase> vecCases = {
        {"LOGI", [&] { return ptrCmd->Login(); }, 0, 0, {}, 0, 0},
        {"LOGO", [&] { return ptrCmd->Logout(); }, 0, 0, {}, 0, 0},
        {"DLST", [&] { return ptrCmd->RequestDevList(); }, 0, 0, {}, 0, 0},
        {"EVET", [&] { return ptrCmd->SendEvent(); }, 0x305, 0x38, {}, 0, 0},
        {"EVET", [&] { return ptrCmd->SendEventText("hi"); }, 0x305, 0x44, {'h', 'i', 0}, 0, 0},
        {"YTCT", [&] { return ptrCmd->SendDecoderCmd(9, 1, 2, 3); }, 0x305, 0, vecDecoder, 0, 0},
        {"MXCT", [&] { return ptrCmd->SendMatrixCmd(0x11, 0x22); }, 0x305, 0, vecMatrix, 0, 0},
        {"FR_I", [&] { return ptrCmd->RequestIFrame(); }, 0x305, 0, {}, 0, 0},
        {"OPEN", [&] { ptrCmd->ReopenChannel(); return 0; }, 0x305, 0, {}, 0, 0},
        {"ZZZZ", [&] { return ptrCmd->SendMsg("ZZZZ", "abc", 3, 0x7F, 0xA1B2C3D4, -2); }, 0x305, 0x7F,
         {'a', 'b', 'c'}, 0xA1B2C3D4, -2},
    };
    for (const TCase& tCase : vecCases) {
        SCOPED_TRACE(tCase.szCode);
        // Drops the sends of the row before, and for the first row those of OpenChannel above, so
        // that exactly one send can be demanded. The command and its transport stay usable across
        // the reset.
        TTervoDouble::Get().Reset();
        EXPECT_EQ(tCase.fnSend(), 0);
        const std::vector<TTervoCall> vecSends = TTervoDouble::Get().Sends();
        // Must stop the test on failure, since the next line reads element 0.
        ASSERT_EQ(vecSends.size(), 1u);
        const TTervoCall& tSend = vecSends[0];
        EXPECT_EQ(tSend.hNet, 7u);
        EXPECT_EQ(tSend.uClass, 0x5F47534Du);
        EXPECT_EQ(tSend.Code(), tCase.szCode);
        EXPECT_EQ(tSend.uParam, tCase.uMsgParam);
        const std::vector<unsigned char>& vec = tSend.vecData;
        // Also fatal: the fixed offsets below reach up to 208 and would run past the end of a
        // shorter message.
        ASSERT_EQ(vec.size(), 208u + tCase.vecBody.size());
        EXPECT_EQ(U32(vec, 0), 243u);
        EXPECT_EQ(U32(vec, 4), 0u);
        EXPECT_EQ(Field(vec, 8, 64), std::string("DVR-1") + std::string(59, '\0'));
        EXPECT_EQ(Field(vec, 72, 56), std::string("admin") + std::string(51, '\0'));
        EXPECT_EQ(U32(vec, 128), tCase.uHeadParam);
        EXPECT_EQ(U32(vec, 132), uChallenge);
        EXPECT_EQ(Field(vec, 136, 64), std::string("pw") + std::string(62, '\0'));
        // Read as unsigned and cast back, so that the -2 of the last row compares as -2 and not as
        // 0xFFFFFFFE.
        EXPECT_EQ(static_cast<int32_t>(U32(vec, 200)), tCase.iHeadResult);
        // The subtype is a single byte; the three after it are zero and fill the head up to offset
        // 208, where the body starts.
        EXPECT_EQ(vec[204], tCase.bySubType);
        EXPECT_EQ(Field(vec, 205, 3), std::string(3, '\0'));
        EXPECT_EQ(std::vector<unsigned char>(vec.begin() + 208, vec.end()), tCase.vecBody);
    }
}

// The limits differ by field. User and password are both cut to 51 characters, though their fields
// have 56 and 64 bytes; the device ID is cut to 63 of 64, which leaves room for one closing zero.
TEST_F(NetCmdTest, TextFieldsAreCutNeverRejected)
{
    CNetCmdPtr ptrCmd = Attached();
    ptrCmd->SetAccount(std::string(60, 'u'), std::string(70, 'p') + "%s%n");
    ptrCmd->SetDevice(std::string(70, 'd'), 1);
    ptrCmd->Login();
    const std::vector<unsigned char> vec = TTervoDouble::Get().SendsOf("LOGI").at(0).vecData;
    EXPECT_EQ(Field(vec, 72, 56), std::string(51, 'u') + std::string(5, '\0'));
    EXPECT_EQ(Field(vec, 136, 64), std::string(51, 'p') + std::string(13, '\0'));
    EXPECT_EQ(Field(vec, 8, 64), std::string(63, 'd') + std::string(1, '\0'));

    TTervoDouble::Get().Reset();
    // Percent signs have to arrive character for character. Were the text used as a format string,
    // "%d%%" would lose its second half to a single '%' and print a number for the first.
    ptrCmd->SetAccount("50%", "%d%%");
    ptrCmd->Login();
    const std::vector<unsigned char> vec2 = TTervoDouble::Get().SendsOf("LOGI").at(0).vecData;
    EXPECT_EQ(Field(vec2, 72, 3), "50%");
    EXPECT_EQ(Field(vec2, 136, 5), std::string("%d%%") + '\0');
}

// Without account or device, the head carries just the words at offsets 0 and 132. The default
// channel 0xFFFFFFFF does not show up in it.
TEST_F(NetCmdTest, EmptyCommandHeadIsZeroButMarkAndChallenge)
{
    CNetCmdPtr ptrCmd = Attached();
    ptrCmd->Logout();
    std::vector<unsigned char> vec = TTervoDouble::Get().Sends().at(0).vecData;
    EXPECT_EQ(U32(vec, 0), 243u);
    EXPECT_EQ(U32(vec, 132), GetLoginChallenge());
    EXPECT_NE(GetLoginChallenge(), 0u);
    // Blanks the two words already checked, so one comparison proves the other 200 bytes zero.
    memset(&vec[0], 0, 4);
    memset(&vec[132], 0, 4);
    EXPECT_EQ(vec, std::vector<unsigned char>(208, 0));
    EXPECT_EQ(ptrCmd->GetDevID(), "");
}

// Text bodies count their closing zero: "" gives 208 + 1 = 209 bytes and 2000 characters give
// 2209. Raw bodies go out at the length given: 816 makes 1024 and 5000 makes 5208, so a message
// may well exceed 1024 bytes.
TEST_F(NetCmdTest, BodySizesFollowTheirText)
{
    CNetCmdPtr ptrCmd = Attached();
    ptrCmd->SendEventText("");
    ptrCmd->SendEventText(std::string(2000, 'x').c_str());
    ptrCmd->SendMsg("DATA", std::string(816, 'a').data(), 816, 0, 0, 0);
    ptrCmd->SendMsg("DATA", std::string(5000, 'b').data(), 5000, 0, 0, 0);
    const std::vector<TTervoCall> vecSends = TTervoDouble::Get().Sends();
    ASSERT_EQ(vecSends.size(), 4u);
    EXPECT_EQ(vecSends[0].vecData.size(), 209u);
    EXPECT_EQ(vecSends[1].vecData.size(), 2209u);
    EXPECT_EQ(vecSends[2].vecData.size(), 1024u);
    EXPECT_EQ(vecSends[3].vecData.size(), 5208u);
    // The last byte is still data: a raw body gets no terminator and loses nothing at its end.
    EXPECT_EQ(vecSends[3].vecData.back(), 'b');
}

TEST_F(NetCmdTest, UnconnectedCommandSendsNothing)
{
    CNetCmdPtr ptrCmd = CreateRelayNetCmd();
    EXPECT_EQ(ptrCmd->Login(), -1);
    EXPECT_EQ(ptrCmd->CloseChannel(), -1);
    EXPECT_EQ(ptrCmd->OpenChannel(), -1) << "no connection and no server address";
    // A failed open must not be counted, or the command would pass for opened without a
    // connection.
    EXPECT_EQ(ptrCmd->GetOpenCount(), 0);
    ptrCmd->Disconnect();
    EXPECT_TRUE(TTervoDouble::Get().Calls().empty());
    EXPECT_FALSE(ptrCmd->IsOpened());
    EXPECT_EQ(ptrCmd->GetChannel(), 0xFFFFFFFFu);
    EXPECT_TRUE(ptrCmd->GetStreamFlag());
}

// The open count decides what is sent. The first open sends OPEN (count 1), the second just asks
// for a key frame with FR_I (count 2); the first close goes back to 1 silently, and the second
// reaches 0 and sends CLOS.
TEST_F(NetCmdTest, OpenCloseStateTableOnTheLoginConnection)
{
    CNetCmdPtr ptrCmd = Attached(7);
    ptrCmd->SetDevice("D", 4);
    EXPECT_EQ(ptrCmd->CloseChannel(), -1) << "never opened";
    ptrCmd->OpenChannel();
    ptrCmd->OpenChannel();
    ptrCmd->CloseChannel();
    EXPECT_EQ(ptrCmd->GetOpenCount(), 1);
    ptrCmd->CloseChannel();
    EXPECT_EQ(ptrCmd->GetOpenCount(), 0);
    std::vector<std::string> vecCodes;
    for (const TTervoCall& tSend : TTervoDouble::Get().Sends()) {
        vecCodes.push_back(tSend.Code());
    }
    EXPECT_EQ(vecCodes, (std::vector<std::string>{"OPEN", "FR_I", "CLOS"}));
    EXPECT_EQ(TTervoDouble::Get().Count("Close"), 0u) << "the login connection is never closed";
    EXPECT_EQ(ptrCmd->GetHandle(), 7u);
}

// A clone starts on the login's handle, and a new server address makes it let go of that handle
// without closing it. From then on the command connects by itself when the stream opens and closes
// that connection when the stream ends.
TEST_F(NetCmdTest, OwnConnectionIsOpenedAndClosedWithTheStream)
{
    CNetCmdPtr ptrLogin = Attached(7);
    CNetCmdPtr ptrCmd = ptrLogin->Clone();
    ptrCmd->SetDevice("D", 2);
    ptrCmd->SetServer("10.1.1.1", 7000, nullptr);
    EXPECT_FALSE(ptrCmd->IsConnected());
    EXPECT_TRUE(TTervoDouble::Get().Calls().empty()) << "moving the command calls nothing";
    // Connect takes these results in order: 55 for the first open, 56 for the second.
    TTervoDouble::Get().QueueConnectResults({55, 56});

    ptrCmd->OpenChannel();
    EXPECT_EQ(ptrCmd->GetHandle(), 55u);
    ptrCmd->CloseChannel();
    EXPECT_EQ(ptrCmd->GetHandle(), 0u);
    ptrCmd->OpenChannel();
    EXPECT_EQ(ptrCmd->GetHandle(), 56u) << "the next open connects again";

    const std::vector<TTervoCall> vecCalls = TTervoDouble::Get().Calls();
    // The list is Connect, OPEN, CLOS, Close, Connect, OPEN. CLOS has to come before Close, as it
    // travels over the connection being closed. The list is a copy, so what the destructors send
    // later is not in it.
    ASSERT_EQ(vecCalls.size(), 6u);
    EXPECT_EQ(vecCalls[0].strOp, "Connect");
    EXPECT_EQ(vecCalls[0].strAddr, "10.1.1.1");
    EXPECT_EQ(vecCalls[0].uParam, 7000u);
    EXPECT_EQ(vecCalls[1].Code(), "OPEN");
    EXPECT_EQ(vecCalls[1].hNet, 55u);
    EXPECT_EQ(vecCalls[2].Code(), "CLOS");
    EXPECT_EQ(vecCalls[2].hNet, 55u);
    EXPECT_EQ(vecCalls[3].strOp, "Close");
    EXPECT_EQ(vecCalls[3].hNet, 55u);
    EXPECT_EQ(vecCalls[4].strOp, "Connect");
    EXPECT_EQ(vecCalls[5].hNet, 56u);
}

TEST_F(NetCmdTest, SetServerKeepsTheConnectionForTheSameAddress)
{
    CNetCmdPtr ptrCmd = Attached(7);
    // An empty address with port 0 is what a new command already has, so this counts as no change
    // and handle 7 stays.
    ptrCmd->SetServer("", 0, nullptr);
    EXPECT_EQ(ptrCmd->GetHandle(), 7u);
    ptrCmd->SetServer("a", 1, nullptr);
    EXPECT_EQ(ptrCmd->GetHandle(), 0u);
    EXPECT_EQ(ptrCmd->GetTervo(), m_ptTervo) << "a null transport keeps the one it had";
    // Attaching replaces the handle but leaves the address "a", port 1, in place; that is why the
    // same address in the next call keeps handle 8. A different port alone is enough to drop it.
    ptrCmd->Attach(m_ptTervo, 8);
    ptrCmd->SetServer("a", 1, nullptr);
    EXPECT_EQ(ptrCmd->GetHandle(), 8u);
    ptrCmd->SetServer("a", 2, nullptr);
    EXPECT_EQ(ptrCmd->GetHandle(), 0u);
}

TEST_F(NetCmdTest, CloneCopiesAllButTheStreamFlag)
{
    CNetCmdPtr ptrCmd = Attached(7);
    ptrCmd->SetAccount("u", "p");
    ptrCmd->SetDevice("dev", 12);
    ptrCmd->SetServer("srv", 99, nullptr);
    // Attached after SetServer on purpose: the new address sets the handle to 0, and the clone
    // would have no handle to copy.
    ptrCmd->Attach(m_ptTervo, 9);
    ptrCmd->SetStreamFlag(0);
    CNetCmdPtr ptrClone = ptrCmd->Clone();
    EXPECT_TRUE(ptrClone->GetStreamFlag());
    EXPECT_EQ(ptrClone->GetHandle(), 9u);
    EXPECT_EQ(ptrClone->GetLoginHandle(), 9u);
    EXPECT_EQ(ptrClone->GetChannel(), 12u);
    EXPECT_EQ(ptrClone->GetDevID(), "dev");
    EXPECT_EQ(ptrClone->GetServerAddr(), "srv");
    EXPECT_EQ(ptrClone->GetServerPort(), 99);
    std::string strUser, strPassword;
    ptrClone->GetAccount(strUser, strPassword);
    EXPECT_EQ(strUser, "u");
    EXPECT_EQ(strPassword, "p");
    EXPECT_TRUE(ptrClone->IsSameAccount(*ptrCmd));
}

TEST_F(NetCmdTest, AccountsCompareUserWithoutCaseAndPasswordExactly)
{
    CNetCmdPtr ptrA = CreateRelayNetCmd();
    CNetCmdPtr ptrB = CreateRelayNetCmd();
    ptrA->SetAccount("Admin", "Secret");
    ptrB->SetAccount("aDMIN", "Secret");
    EXPECT_TRUE(ptrA->IsSameAccount(*ptrB));
    ptrB->SetAccount("admin", "secret");
    EXPECT_FALSE(ptrA->IsSameAccount(*ptrB));
    ptrB->CopyAccount(*ptrA);
    EXPECT_TRUE(ptrA->IsSameAccount(*ptrB));
    // Copying an account onto itself must leave user and password intact.
    ptrA->CopyAccount(*ptrA);
    EXPECT_TRUE(ptrA->IsSameAccount(*ptrB));
    ptrA->SetDevice("DvR", 1);
    EXPECT_TRUE(ptrA->IsDevice("dvr"));
    EXPECT_FALSE(ptrA->IsDevice("dvr2"));
}

// SetStreamFlag returns the new state, not the previous one: 5 is stored as true, and 0 gives
// false although the flag was true before. IsStream needs both the handle and the channel to
// match.
TEST_F(NetCmdTest, StreamFlagAndStreamTest)
{
    CNetCmdPtr ptrCmd = Attached(7);
    ptrCmd->SetDevice("d", 3);
    EXPECT_TRUE(ptrCmd->SetStreamFlag(5));
    EXPECT_TRUE(ptrCmd->GetStreamFlag());
    EXPECT_FALSE(ptrCmd->SetStreamFlag(0));
    EXPECT_TRUE(ptrCmd->IsStream(7, 3));
    EXPECT_FALSE(ptrCmd->IsStream(7, 4));
    EXPECT_FALSE(ptrCmd->IsStream(8, 3));
    EXPECT_TRUE(ptrCmd->IsHandle(7));
}

// The recorder in the fixture collects failed assertions by their expression text, so the test can
// go on after them and check the state that Attach left.
TEST_F(NetCmdTest, AttachReportsAnInvalidHandle)
{
    CNetCmdPtr ptrCmd = CreateRelayNetCmd();
    ptrCmd->Attach(m_ptTervo, 0);
    EXPECT_EQ(m_tAsserts.Expressions(), (std::vector<std::string>{"tHandle != INVALID_NET_HANDLE"}));
    EXPECT_FALSE(ptrCmd->IsConnected());
    ptrCmd->Attach(nullptr, 3);
    EXPECT_EQ(m_tAsserts.Expressions().back(), "ptTervo != NULL");
}

// The inner braces end the command's life, so its destructor runs before the checks. The
// destructor closes once, whatever the open count is.
TEST_F(NetCmdTest, DestroyedOpenCommandSendsOneCloseWithoutDvr)
{
    {
        CNetCmdPtr ptrCmd = Attached(7);
        ptrCmd->SetDevice("DVR-9", 1);
        ptrCmd->OpenChannel();
    }
    const std::vector<TTervoCall> vecClose = TTervoDouble::Get().SendsOf("CLOS");
    ASSERT_EQ(vecClose.size(), 1u);
    // The whole device field is zero although SetDevice was called with "DVR-9".
    EXPECT_EQ(Field(vecClose[0].vecData, 8, 64), std::string(64, '\0'));
    TTervoDouble::Get().Reset();
    {
        CNetCmdPtr ptrCmd = Attached(7);
        ptrCmd->OpenChannel();
        ptrCmd->OpenChannel();
    }
    EXPECT_TRUE(TTervoDouble::Get().SendsOf("CLOS").empty()) << "a count of 2 drops to 1 and sends nothing";
}

TEST_F(NetCmdTest, DestroyedCommandClosesItsOwnConnection)
{
    TTervoDouble::Get().QueueConnectResults({60});
    {
        // The attached original is a temporary and is gone after this statement. It was never
        // opened, so it adds no call, and the clone goes on with the same transport.
        CNetCmdPtr ptrCmd = Attached(7)->Clone();
        ptrCmd->SetServer("s", 1, nullptr);
        ptrCmd->OpenChannel();
    }
    const std::vector<std::string> vecOps = TTervoDouble::Get().Ops();
    // The two sends are the OPEN of OpenChannel and the close message of the destructor, which
    // then closes handle 60.
    EXPECT_EQ(vecOps, (std::vector<std::string>{"Connect", "Send", "Send", "Close"}));
    EXPECT_EQ(TTervoDouble::Get().Calls().back().hNet, 60u);
}

TEST_F(NetCmdTest, ChallengeIsSetOnceAndAnsweredWithTheKey)
{
    const uint32_t uFirst = GetLoginChallenge();
    EXPECT_NE(uFirst, 0u);
    EXPECT_EQ(GetLoginChallenge(), uFirst);
    EXPECT_EQ(ExpectedChallengeAnswer(uFirst), uFirst * Kavra::Proto::kDefaultChallengeKey);
    // The key outlives this test, so the fixture's SetUp puts the default back before the next
    // one. The answer is challenge times key: 3 * 12345 = 37035.
    SetChallengeKey(12345);
    EXPECT_EQ(ExpectedChallengeAnswer(3), 37035u);
}

TEST_F(NetCmdTest, LoginWritesItsDebuggerLine)
{
    // Static, because the sink is a lambda without captures and can reach no ordinary local;
    // cleared first, because a repeated run in one process would find the old lines.
    static std::vector<std::string> s_vecLines;
    s_vecLines.clear();
    auto pfnOld = Corvel::Debug::SetDebugOutSink([](const char* sz) { s_vecLines.push_back(sz); });
    CNetCmdPtr ptrCmd = Attached(42);
    ptrCmd->Login();
    CreateRelayNetCmd()->Login();  // not connected: no line
    // Restored before the assertions: a fatal one leaves the test at once and would leave this
    // sink installed for later tests.
    Corvel::Debug::SetDebugOutSink(pfnOld);
    ASSERT_EQ(s_vecLines.size(), 1u);
    EXPECT_NE(s_vecLines[0].find("NetCmd.cpp:"), std::string::npos);
    EXPECT_NE(s_vecLines[0].find("]: send login() [42]\n"), std::string::npos);
}
