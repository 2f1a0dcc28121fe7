// SPDX-License-Identifier: Apache-2.0
// KAVRA_SetTls: what it accepts, and that every connection of a TLS login (its
// own and each stream's) asks the transport for TLS with the CA given, while
// a login made before or after in plain mode stays plain.
#include <fstream>

#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using doubles::TTervoCall;
using doubles::TTervoDouble;

namespace {

const char* const kList =
    "<DvrList><Dvr Mobile=\"1\" EncoderID=\"2\" DeviceID=\"D2\" StreamAddr=\"stream.test\" StreamPort=\"7001\"><Channel>"
    "<Item Value=\"3\" SM=\"1\" Caption=\"own\"/></Channel></Dvr></DvrList>";
const uint32_t kOwnCh = 0x203;

class TlsSettingTest : public SdkTest {
protected:
    void TearDown() override
    {
        KAVRA_SetTls(KAVRA_TLS_OFF, nullptr);
        SdkTest::TearDown();
    }
    std::string Write(const std::string& strName, const std::string& strText)
    {
        const std::string strPath = m_tFiles.Path() + strName;
        std::ofstream(strPath, std::ios::binary) << strText;
        return strPath;
    }
    // The flags and addresses of the transport's Connect calls so far.
    std::vector<std::pair<std::string, uint32_t>> Connects()
    {
        std::vector<std::pair<std::string, uint32_t>> vec;
        for (const TTervoCall& tCall : TTervoDouble::Get().Calls()) {
            if (tCall.strOp == "Connect") {
                vec.emplace_back(tCall.strAddr, tCall.uCode);
            }
        }
        return vec;
    }
    testsupport::TTempDir m_tFiles;
};

}  // namespace

TEST_F(TlsSettingTest, ModesAndCaFiles)
{
    // The marker split over the reader's 8 KiB blocks is still found.
    const std::string strPem = std::string(8190, '#') + "\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string strGood = Write("ca.pem", strPem);
    const std::string strKeyOnly = Write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    const std::string strEmpty = Write("empty.pem", "");
    struct TCase {
        const char* szWhat;
        int32_t iMode;
        const char* szCa;
        int32_t iResult;
    } const atCases[] = {
        {"plain", KAVRA_TLS_OFF, nullptr, 1},
        {"plain ignores the CA", KAVRA_TLS_OFF, "/nonexistent/ca.pem", 1},
        {"system store", KAVRA_TLS_REQUIRED, nullptr, 1},
        {"CA file", KAVRA_TLS_REQUIRED, strGood.c_str(), 1},
        {"missing file", KAVRA_TLS_REQUIRED, "/nonexistent/ca.pem", 0},
        {"a folder", KAVRA_TLS_REQUIRED, m_tFiles.Path().c_str(), 0},
        {"no certificate", KAVRA_TLS_REQUIRED, strKeyOnly.c_str(), 0},
        {"empty file", KAVRA_TLS_REQUIRED, strEmpty.c_str(), 0},
        {"mode 2", 2, nullptr, 0},
        {"mode -1", -1, nullptr, 0},
    };
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(tCase.szWhat);
        EXPECT_EQ(KAVRA_SetTls(tCase.iMode, tCase.szCa), tCase.iResult);
    }
}

TEST_F(TlsSettingTest, RefusedCallKeepsTheSettingAndEveryConnectionOfALoginFollowsIt)
{
    InitWithCallback();
    const std::string strCa = Write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, strCa.c_str()), 1);
    EXPECT_EQ(KAVRA_SetTls(7, nullptr), 0);
    EXPECT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, "/nonexistent/ca.pem"), 0);
    const int32_t lTls = LoginWithList(kList, 31);
    ASSERT_EQ(lTls, 31);
    std::vector<TTervoCall> vecCalls = TTervoDouble::Get().Calls();
    bool bTrustFirst = false;
    for (const TTervoCall& tCall : vecCalls) {
        if (tCall.strOp == "SetTlsTrust") {
            EXPECT_EQ(tCall.strAddr, strCa) << "the CA of the last accepted call";
            bTrustFirst = true;
        }
        if (tCall.strOp == "Connect") {
            EXPECT_TRUE(bTrustFirst) << "the trust is set before the connection is opened";
            break;
        }
    }
    // Plain from now on: the TLS login's stream connection stays TLS, a new
    // login is plain.
    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_OFF, nullptr), 1);
    TTervoDouble::Get().QueueConnectResults({80});
    ASSERT_NE(KAVRA_RealPlay(lTls, kOwnCh, 1, 0, nullptr, nullptr), 0);
    const int32_t lPlain = LoginWithList(kList, 32);
    ASSERT_EQ(lPlain, 32);
    EXPECT_EQ(Connects(), (std::vector<std::pair<std::string, uint32_t>>{
                              {"relay.test", TERVO_CONNECT_TLS}, {"stream.test", TERVO_CONNECT_TLS}, {"relay.test", 0}}));
    EXPECT_EQ(TTervoDouble::Get().Count("SetTlsTrust"), 1u) << "a plain login sets no trust";
    const std::string strLog = WorkLog();
    EXPECT_NE(strLog.find("KAVRA_SetTls(1, " + strCa + ")==>1"), std::string::npos);
    EXPECT_NE(strLog.find("KAVRA_SetTls(7, (null))==>0"), std::string::npos);
}
