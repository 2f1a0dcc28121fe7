// SPDX-License-Identifier: Apache-2.0
// The configuration file: the example parses to what a new user is promised,
// and a broken file is refused with the line and field of its first fault.
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "RelayTestSupport.h"
#include "relay/DevList.h"
#include "tests/support/TempDir.h"

using namespace Kavra::Relay;

namespace {

const char kAccount[] =
    "[[account]]\nuser = \"u\"\npassword_hash = \"$argon2id$v=19$m=8,t=1,p=1$x$y\"\ndvrs = [\"*\"]\n";
const char kDvr[] =
    "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\nkind = \"test\"\n";

}  // namespace

TEST(RelayConfig, ExampleIsWhatANewUserStartsFrom)
{
    std::string strError;
    const TRelayConfigPtr ptrConfig = LoadConfigFile(RELAY_EXAMPLE_TOML, strError);
    ASSERT_TRUE(ptrConfig) << strError;
    ASSERT_EQ(ptrConfig->vecAccounts.size(), 1u);
    const TAccountConfig& tDemo = ptrConfig->vecAccounts[0];
    EXPECT_EQ(tDemo.strUser, "demo");
    EXPECT_TRUE(VerifyPassword(tDemo.strPasswordHash, "demo"));
    EXPECT_TRUE(ptrConfig->bKeyIsDefault);
    EXPECT_EQ(ptrConfig->uKey, Kavra::Proto::kDefaultChallengeKey);
    ASSERT_EQ(ptrConfig->vecDvrs.size(), 2u);
    EXPECT_EQ(ptrConfig->vecDvrs[0].eForm, FORM_ENCODER);
    EXPECT_EQ(ptrConfig->vecDvrs[1].eForm, FORM_INDEX);
    for (const TDvrConfig& tDvr : ptrConfig->vecDvrs) {
        EXPECT_TRUE(ptrConfig->Grants(tDemo, tDvr.strId));
        ASSERT_EQ(tDvr.vecChannels.size(), 2u);
        for (const TChannelConfig& tChannel : tDvr.vecChannels) {
            EXPECT_FALSE(tChannel.strCaption.empty());
            ASSERT_TRUE(tChannel.bHasMain && tChannel.bHasSub);
            EXPECT_EQ(tChannel.tMain.strKind, "test");
            EXPECT_EQ(tChannel.tMain.uWidth, 704u);
            EXPECT_EQ(tChannel.tMain.uHeight, 576u);
            EXPECT_EQ(tChannel.tSub.uWidth, 352u);
            EXPECT_EQ(tChannel.tSub.uHeight, 288u);
            EXPECT_EQ(tChannel.tMain.uFrameRate, 25u);
            EXPECT_EQ(tChannel.tSub.uFrameRate, 25u);
            const uint32_t auExpected[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(tChannel.tMain.auQuadrantRgb[i], auExpected[i]);
            }
        }
    }
    EXPECT_EQ(ptrConfig->vecDvrs[0].ChannelCode(2), 258u);
}

TEST(RelayConfig, BrokenFilesNameTheirLineAndField)
{
    struct {
        const char* szName;
        std::string strText;
        const char* szExpect;  // what the message must contain
    } const kCases[] = {
        {"syntax", "[server\n", "test.toml:1:"},
        {"unknown key", "[server]\nlisten = \"0.0.0.0:1\"\nlistne = 2\n", "test.toml:3: server.listne: unknown key"},
        {"listen", "[server]\nlisten = \"nowhere\"\n", "test.toml:2: server.listen: must be HOST:PORT"},
        {"role", "[server]\nrole = \"edge\"\n", "server.role: must be"},
        {"key too big", "[server]\nkey = 0x100000000\n", "test.toml:2: server.key: must be an integer"},
        {"clear password", "[[account]]\nuser = \"u\"\npassword = \"pw\"\n",
         "account[0].password: passwords are stored"},
        {"not a hash", "[[account]]\nuser = \"u\"\npassword_hash = \"pw\"\ndvrs = []\n", "account[0].password_hash"},
        {"unknown dvr",
         std::string(kDvr) + "[[account]]\nuser = \"u\"\npassword_hash = \"$argon2id$v=19$m=8,t=1,p=1$x$y\"\n"
                             "dvrs = [\"E\"]\n",
         "account[0].dvrs: names DVR \"E\""},
        {"two users", std::string(kAccount) + kAccount, "account[1].user: another account"},
        {"same user but case",
         std::string(kAccount) + "[[account]]\nuser = \"U\"\npassword_hash = \"$argon2id$v=19$m=8,t=1,p=1$x$y\"\n"
                                 "dvrs = [\"*\"]\n",
         "another account"},
        {"channel range", "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 256\n",
         "test.toml:5: dvr[0].channel[0].number: must be 0 to 255"},
        {"device range", "[[dvr]]\nid = \"D\"\nnumber = 16777216\n", "dvr[0].number: must be 0 to 16777215"},
        {"no channel", "[[dvr]]\nid = \"D\"\nnumber = 1\n", "dvr[0].channel: a DVR needs"},
        {"no source", "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n",
         "dvr[0].channel[0].main: missing"},
        {"same number",
         std::string(kDvr) + "[[dvr]]\nid = \"E\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n"
                             "[dvr.channel.main]\nkind = \"test\"\n",
         "dvr[1].number: another DVR"},
        {"odd size", std::string(kDvr) + "width = 353\n", "width and height must be even"},
        {"kind", "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\nkind = \"cam\"\n",
         "test.toml:7: dvr[0].channel[0].main.kind: must be"},
        {"url scheme",
         "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\nkind = \"url\"\n"
         "url = \"file:///etc/passwd\"\n",
         "main.url: must start with"},
        {"stream relay in index form",
         "[[dvr]]\nid = \"D\"\nform = \"index\"\nnumber = 1\nstream_addr = \"h\"\n"
         "stream_port = 1\n[[dvr.channel]]\nnumber = 1\n",
         "dvr[0].stream_addr: only a DVR of form \"encoder\""},
        {"caption control", std::string(kDvr) + "[[dvr.channel]]\nnumber = 2\ncaption = \"a\\u0001b\"\n",
         "caption: contains a control character"},
        {"limit range", "[limits]\nclient_queue_bytes = 10\n", "limits.client_queue_bytes: must be 65536"},
        {"type", "[server]\nthreads = \"four\"\n", "server.threads: must be an integer"},
    };
    for (const auto& tCase : kCases) {
        std::string strError;
        EXPECT_FALSE(ParseConfigText(tCase.strText, "test.toml", ".", strError)) << tCase.szName;
        EXPECT_NE(strError.find(tCase.szExpect), std::string::npos) << tCase.szName << ": " << strError;
        EXPECT_EQ(strError.find('\n'), std::string::npos) << "one line";
    }
}

// The parser recurses per dotted part and per level of nesting: what it is
// given is bounded first, and a message quotes no more than a short prefix.
TEST(RelayConfig, TextBeyondTheParsersBoundsIsRefusedWithItsLine)
{
    auto fnRepeat = [](const std::string& strPart, size_t uTimes) {
        std::string str;
        str.reserve(strPart.size() * uTimes);
        for (size_t i = 0; i < uTimes; ++i) {
            str += strPart;
        }
        return str;
    };
    const std::string strHuge(3u * 1024u * 1024u, 'k');
    struct {
        const char* szName;
        std::string strText;
        const char* szExpect;
    } const kCases[] = {
        {"header of 2,000,000 parts", "[server]\n\n[" + fnRepeat("a.", 2000000) + "a]\n",
         "test.toml:3: a key or table name of more than 8 dotted parts"},
        {"dotted key", "[limits]\n" + fnRepeat("x . ", 9) + "y = 1\n", "test.toml:2: a key or table name of more"},
        {"quoted parts", fnRepeat("\"q\".", 9) + "z = 1\n", "test.toml:1: a key or table name of more"},
        {"nested arrays", "a = " + fnRepeat("[", 200000) + "\n", "test.toml:1: nested deeper than 8"},
        {"nested tables", "a = " + fnRepeat("{b = ", 100000) + "\n", "test.toml:1: nested deeper than 8"},
        {"bare key of 3 MiB", strHuge + " = 1\n", "test.toml:1: a bare key or value longer than 128 bytes"},
        {"quoted key of 3 MiB", "[server]\n\"" + strHuge + "\" = 1\n", "test.toml:2: a key longer than 128 bytes"},
        {"quoted header part", "['" + strHuge + "']\n", "test.toml:1: a key longer than 128 bytes"},
        {"unknown key", "[server]\n" + std::string(120, 'u') + " = 1\n",
         "test.toml:2: server.uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu...: unknown key"},
        {"lines of multi-line strings", "a = '''\n[\n'''\nb = \"\"\"\\\n\"\"\"\n[" + fnRepeat("a.", 9) + "a]\n",
         "test.toml:6: a key or table name of more"},
        {"non-ASCII after a value", "a = 1\n[server]\nthreads = 1\xEF\xB8\x8F\n",
         "test.toml:3: a value that is neither a string nor a bare word"},
        {"non-ASCII in what only looks like a string", "a = 1\"\"\"\"hweli\xCE\x8Ast = 0\n",
         "test.toml:1: a value that is neither a string nor a bare word"},
        // The quote follows a dot, which the parser reads as part of the number.
        {"quotes after a number's dot", "[a]\nfps = 2.\"\"\"\"\nhweli\xCE\x8AsR5\n\"\"\"\n",
         "test.toml:2: a value that is neither a string nor a bare word"},
        {"non-ASCII in an array's bare element", "a = [\n  1,\n  2\xCE\x8A,\n]\n",
         "test.toml:3: a value that is neither a string nor a bare word"},
        {"key parts still counted after a value", "a = 1\nb.c.d.e.f.g.h.i.j = 2\n",
         "test.toml:2: a key or table name of more than"},
        {"bare word after a string", "a = \"x\"y\n", "test.toml:1: a bare key or value right after a string"},
        {"non-ASCII before a key", "\xEF\xB4\x80 a = 1\n", "test.toml:1: a byte above 0x7F"},
        {"parser message", "a = 1\n" + strHuge + "\n", "test.toml:2:"},
    };
    for (const auto& tCase : kCases) {
        std::string strError;
        EXPECT_FALSE(ParseConfigText(tCase.strText, "test.toml", ".", strError)) << tCase.szName;
        EXPECT_EQ(strError.compare(0, strlen(tCase.szExpect), tCase.szExpect), 0) << tCase.szName << ": " << strError;
        EXPECT_LT(strError.size(), 300u) << tCase.szName;
    }
    // What only looks deep: dots and brackets in strings and comments, values
    // with dots, the deepest tables the relay has.
    const std::string strFine = std::string(kAccount) + kDvr +
                                "label = \"a.b.c.d.e.f.g.h.i.j [[[[[[[[[[ {{{{{{{{{\"  # ]]]] a.b.c.d.e.f.g.h.i\n"
                                "quadrants = [\"#010203\", 'x.y.z.a.b.c.d.e.f.g[[[[[[[[[', 0x00FF00, \"blue\"]\n"
                                "[dvr.channel.sub]\nkind = \"test\"\nlabel = '''\n[[[[[[[[[[\n'''\n";
    std::string strError;
    EXPECT_FALSE(ParseConfigText(strFine, "test.toml", ".", strError));
    EXPECT_NE(strError.find("quadrants: a colour is"), std::string::npos) << "parsed, then checked: " << strError;
    const std::string strGood = std::string(kAccount) + kDvr +
                                "label = \"a.b.c.d.e.f.g.h.i.j [[[[[[[[[[ {{{{{{{{{\"  # ]]]] a.b.c.d.e.f.g.h.i\n"
                                "[dvr.channel.sub]\nkind = \"test\"\nlabel = '''[[[[[[[[[[ \"\"\" \xE2\x98\x80\xEF\xB8\x8F \xEF\xB4\x80'''  # \xEF\xB8\x8F\n";
    EXPECT_TRUE(ParseConfigText(strGood, "test.toml", ".", strError)) << strError;
}

// check, start and reload read files through LoadConfigFile: a file that
// leaves every client out is refused as a whole.
TEST(RelayConfig, FileThatServesNobodyIsRefused)
{
    testsupport::TTempDir tDir;
    const std::string strServed = "[[dvr]]\nid = \"F\"\nnumber = 2\nstream_addr = \"127.0.0.1\"\nstream_port = 9\n"
                                  "[[dvr.channel]]\nnumber = 1\n";
    const std::string strStream = "[server]\nrole = \"stream\"\n" + std::string(kAccount) + strServed;
    struct {
        const char* szName;
        std::string strText;
        bool bFolder;
        const char* szExpect;
    } const kCases[] = {
        {"empty", "", false, ": empty"},
        {"blank", " \n\t\n", false, ": empty"},
        {"comments", "# nothing yet\n", false, ": serves nobody: no [[account]]"},
        {"folder", "", true, ": is a folder, not a file"},
        {"no account", kDvr, false, ": serves nobody: no [[account]]"},
        {"no dvr", kAccount, false, ": serves nobody: no [[dvr]]"},
        {"stream relay reading nothing", strStream, false, ": serves nobody: a stream relay with no DVR read here"},
    };
    int iFile = 0;
    for (const auto& tCase : kCases) {
        const std::string strPath = tDir.Path() + "c" + std::to_string(iFile++) + ".toml";
        if (tCase.bFolder) {
            ASSERT_EQ(mkdir(strPath.c_str(), 0700), 0);
        } else {
            std::ofstream(strPath) << tCase.strText;
        }
        std::string strError;
        EXPECT_FALSE(LoadConfigFile(strPath, strError)) << tCase.szName;
        EXPECT_EQ(strError.compare(0, strPath.size() + strlen(tCase.szExpect), strPath + tCase.szExpect), 0)
            << tCase.szName << ": " << strError;
    }
    const std::string strPath = tDir.Path() + "good.toml";
    std::ofstream(strPath) << std::string(kAccount) + strServed;
    std::string strError;
    EXPECT_TRUE(LoadConfigFile(strPath, strError)) << "a login relay listing a DVR served elsewhere: " << strError;
}

TEST(RelayConfig, KeyIsNeverPartOfAMessage)
{
    std::string strError;
    EXPECT_FALSE(ParseConfigText("[server]\nkey = -123456789\n", "test.toml", ".", strError));
    EXPECT_EQ(strError.find("123456789"), std::string::npos) << strError;
    const TRelayConfigPtr ptrConfig = ParseConfigText("[server]\nkey = 0x0BADCAFE\n", "test.toml", ".", strError);
    ASSERT_TRUE(ptrConfig) << strError;
    EXPECT_EQ(ptrConfig->uKey, 0x0BADCAFEu);
    EXPECT_FALSE(ptrConfig->bKeyIsDefault);
}

// The [tls] table: files relative to the configuration's folder, a key that
// others may read refused, plain off only with TLS on, and the TLS address of
// a stream relay in the list that a TLS client gets.
TEST(RelayConfig, TlsTableAndStreamRelaysTlsAddress)
{
    testsupport::TTempDir tDir;
    const std::string strDir = tDir.Path().substr(0, tDir.Path().size() - 1);
    std::ofstream(tDir.Path() + "chain.pem") << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(tDir.Path() + "key.pem") << "-----BEGIN PRIVATE KEY-----\n";
    std::ofstream(tDir.Path() + "open.pem") << "-----BEGIN PRIVATE KEY-----\n";
    ASSERT_EQ(chmod((tDir.Path() + "key.pem").c_str(), 0640), 0);
    ASSERT_EQ(chmod((tDir.Path() + "open.pem").c_str(), 0644), 0);
    const std::string strTls = "[tls]\nlisten = \"127.0.0.1:9443\"\ncert = \"chain.pem\"\nkey = \"key.pem\"\n";
    std::string strError;
    const std::string strRemote = std::string(kAccount) +
                                  "[[dvr]]\nid = \"R\"\nnumber = 2\nstream_addr = \"10.0.0.2\"\nstream_port = 9100\n"
                                  "stream_tls = \"streams.example:9443\"\n[[dvr.channel]]\nnumber = 1\n";
    const TRelayConfigPtr ptrConfig =
        ParseConfigText("[server]\nplain = false\n" + strTls + strRemote, "test.toml", strDir, strError);
    ASSERT_TRUE(ptrConfig) << strError;
    EXPECT_FALSE(ptrConfig->bPlain);
    EXPECT_TRUE(ptrConfig->tTls.bEnabled);
    EXPECT_EQ(ptrConfig->tTls.wListenPort, 9443);
    EXPECT_EQ(ptrConfig->tTls.strCertFile, tDir.Path() + "chain.pem");
    EXPECT_EQ(ptrConfig->tTls.strKeyFile, tDir.Path() + "key.pem");
    bool bCut = false;
    const std::string strPlainList = BuildDevList(*ptrConfig, ptrConfig->vecAccounts[0], TDvrOnline(), 100000, &bCut);
    const std::string strTlsList =
        BuildDevList(*ptrConfig, ptrConfig->vecAccounts[0], TDvrOnline(), 100000, &bCut, true);
    EXPECT_NE(strPlainList.find("StreamAddr=\"10.0.0.2\" StreamPort=\"9100\""), std::string::npos);
    EXPECT_NE(strTlsList.find("StreamAddr=\"streams.example\" StreamPort=\"9443\""), std::string::npos);

    struct {
        const char* szName;
        std::string strText;
        const char* szExpect;
    } const kCases[] = {
        {"key readable by others",
         "[tls]\nlisten = \"127.0.0.1:9443\"\ncert = \"chain.pem\"\nkey = \"open.pem\"\n",
         "tls.key: \"" },
        {"missing key file", "[tls]\nlisten = \"127.0.0.1:9443\"\ncert = \"chain.pem\"\nkey = \"none.pem\"\n",
         "cannot be read"},
        {"no cert", "[tls]\nlisten = \"127.0.0.1:9443\"\nkey = \"key.pem\"\n", "tls.cert: missing"},
        {"listen", "[tls]\nlisten = \"9443\"\ncert = \"chain.pem\"\nkey = \"key.pem\"\n",
         "tls.listen: must be HOST:PORT"},
        {"unknown key", strTls + "ciphers = \"ALL\"\n", "tls.ciphers: unknown key"},
        {"plain off without TLS", "[server]\nplain = false\n", "server.plain: false needs a [tls] table"},
        {"status over TLS without TLS", "[status]\ntls = true\n", "test.toml:2: status.tls: needs a [tls] table"},
        {"unknown status key", strTls + "[status]\nlisten = \"h:1\"\n", "status.listen: unknown key"},
        {"stream_tls without stream_addr",
         "[[dvr]]\nid = \"D\"\nnumber = 1\nstream_tls = \"h:1\"\n[[dvr.channel]]\nnumber = 1\n",
         "dvr[0].stream_tls: needs stream_addr"},
    };
    for (const auto& tCase : kCases) {
        EXPECT_FALSE(ParseConfigText(tCase.strText, "test.toml", strDir, strError)) << tCase.szName;
        EXPECT_NE(strError.find(tCase.szExpect), std::string::npos) << tCase.szName << ": " << strError;
    }
    ParseConfigText(kCases[0].strText, "test.toml", strDir, strError);
    EXPECT_NE(strError.find("may be read or written by others"), std::string::npos) << strError;
}

TEST(RelayConfig, HostAndPort)
{
    struct {
        const char* szText;
        bool bOk;
        const char* szHost;
        uint16_t wPort;
    } const kCases[] = {
        {"127.0.0.1:0", true, "127.0.0.1", 0},   {"0.0.0.0:9000", true, "0.0.0.0", 9000},
        {"[::1]:8080", true, "::1", 8080},      {"::1:8080", false, "", 0},
        {"host:65536", false, "", 0},           {"host:", false, "", 0},
        {":80", false, "", 0},                  {"host:8a", false, "", 0},
    };
    for (const auto& tCase : kCases) {
        std::string strHost;
        uint16_t wPort = 0;
        EXPECT_EQ(ParseHostPort(tCase.szText, strHost, wPort), tCase.bOk) << tCase.szText;
        if (tCase.bOk) {
            EXPECT_EQ(strHost, tCase.szHost);
            EXPECT_EQ(wPort, tCase.wPort);
        }
    }
}

TEST(RelayDevList, ListsGrantedDvrsInTheirFormsAndCutsAtAWholeDvr)
{
    std::string strToml = std::string("[[account]]\nuser = \"u\"\npassword_hash = \"$argon2id$v=19$m=8,t=1,p=1$x$y\"\n"
                                      "dvrs = [\"A\", \"C\"]\n") +
                          "[[dvr]]\nid = \"A\"\nnumber = 3\nstream_addr = \"10.0.0.2\"\nstream_port = 9100\n"
                          "[[dvr.channel]]\nnumber = 5\ncaption = \"<\\\"x\\\">\"\n"
                          "[[dvr]]\nid = \"B\"\nnumber = 4\n[[dvr.channel]]\nnumber = 1\n"
                          "[dvr.channel.main]\nkind = \"test\"\n"
                          "[[dvr]]\nid = \"C\"\nform = \"index\"\nnumber = 5\nmobile = false\n"
                          "[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\nkind = \"test\"\n";
    std::string strError;
    const TRelayConfigPtr ptrConfig = ParseConfigText(strToml, "t.toml", ".", strError);
    ASSERT_TRUE(ptrConfig) << strError;
    bool bCut = true;
    const std::string strList = BuildDevList(*ptrConfig, ptrConfig->vecAccounts[0], TDvrOnline(), 100000, &bCut);
    EXPECT_FALSE(bCut);
    EXPECT_EQ(strList,
              "<?xml version=\"1.0\"?><DvrList>"
              "<Dvr Mobile=\"1\" EncoderID=\"3\" DeviceID=\"A\" StreamAddr=\"10.0.0.2\" StreamPort=\"9100\">"
              "<Channel><Item Value=\"5\" SM=\"1\" Caption=\"&lt;&quot;x&quot;&gt;\"/></Channel></Dvr>"
              "<Dvr DevIdx=\"5\" Name=\"C\"><Channel><Item Value=\"1\" SM=\"1\" Caption=\"\"/></Channel></Dvr>"
              "</DvrList>");
    const std::string strShort = BuildDevList(*ptrConfig, ptrConfig->vecAccounts[0], TDvrOnline(), 200, &bCut);
    EXPECT_TRUE(bCut);
    EXPECT_EQ(strShort.find("Name=\"C\""), std::string::npos);
    EXPECT_NE(strShort.find("</DvrList>"), std::string::npos) << "still a whole document";
    EXPECT_LE(strShort.size(), 200u);
}
