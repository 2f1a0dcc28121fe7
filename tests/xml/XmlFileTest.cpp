// SPDX-License-Identifier: Apache-2.0
// Files of the XML document and the declaration of the system language.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "xml/XmlParseSTL.h"

namespace {

// Sets the locale variables for one test and puts them back afterwards.
class TLocaleEnv {
public:
    // A null argument leaves that variable unset during the test, while "" sets it to an empty
    // value; the locale table checks both cases.
    TLocaleEnv(const char* szAll, const char* szMessages, const char* szLang)
    {
        // Save has to run before the first Set, or the destructor would put back the values of the
        // test instead of the earlier ones.
        Save();
        Set("LC_ALL", szAll);
        Set("LC_MESSAGES", szMessages);
        Set("LANG", szLang);
    }
    ~TLocaleEnv()
    {
        for (int i = 0; i < 3; ++i) {
            // A variable that did not exist before is removed again; restoring it as "" would
            // leave an empty variable behind.
            Set(s_aszNames[i], m_bHad[i] ? m_strOld[i].c_str() : nullptr);
        }
    }
    TLocaleEnv(const TLocaleEnv&) = delete;
    TLocaleEnv& operator=(const TLocaleEnv&) = delete;

private:
    static void Set(const char* szName, const char* szValue)
    {
        if (szValue == nullptr) {
            unsetenv(szName);
        } else {
            setenv(szName, szValue, 1);
        }
    }
    void Save()
    {
        for (int i = 0; i < 3; ++i) {
            const char* sz = getenv(s_aszNames[i]);
            m_bHad[i] = sz != nullptr;
            // The value is copied because a later setenv or unsetenv may invalidate the pointer
            // that getenv returned.
            m_strOld[i] = sz != nullptr ? sz : "";
        }
    }
    static constexpr const char* s_aszNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    bool m_bHad[3] = {};
    std::string m_strOld[3];
};

// Gives each test its own new directory and document, so the tests share no files.
class XmlFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* szTmp = getenv("TMPDIR");
        // mkdtemp needs the six trailing X and overwrites them in place, so the template must be a
        // writable string.
        std::string strTemplate = std::string(szTmp != nullptr && szTmp[0] != '\0' ? szTmp : "/tmp") + "/xmlfileXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&strTemplate[0]));
        m_strDir = strTemplate;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files go first. The result of unlink is
        // ignored, as a registered path may never have been created.
        for (const std::string& strFile : m_vecFiles) {
            unlink(strFile.c_str());
        }
        rmdir(m_strDir.c_str());
    }
    // Registers the file for removal by TearDown before it exists. The path is returned by value,
    // so a later push_back cannot invalidate it.
    std::string Path(const char* szName)
    {
        m_vecFiles.push_back(m_strDir + "/" + szName);
        return m_vecFiles.back();
    }
    static std::string Contents(const std::string& strPath)
    {
        std::ifstream tIn(strPath, std::ios::binary);
        std::ostringstream tOut;
        // Inserting an empty file sets the fail bit of tOut, but str() still returns "", which the
        // test of the empty save relies on.
        tOut << tIn.rdbuf();
        return tOut.str();
    }

    std::string m_strDir;
    std::vector<std::string> m_vecFiles;
    CXmlParseSTL m_tDoc;
};

TEST_F(XmlFile, SaveWritesTheDeclarationOfTheSystemLanguage)
{
    TLocaleEnv tEnv("zh_CN.GBK", nullptr, nullptr);
    const std::string strPath = Path("a.xml");
    std::string strMessage;
    // An arbitrary marker that shows whether SaveFile changes the options; it is expected back as
    // it was.
    uint32_t uOptions = 0x5a;
    ASSERT_TRUE(m_tDoc.SaveFile(strPath.c_str(), "<a/>", &strMessage, &uOptions));
    // The message counts the text passed in, not the declaration: the file holds 41 + 4 = 45 bytes
    // here.
    EXPECT_EQ("4 bytes", strMessage);
    EXPECT_EQ(0x5au, uOptions);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<a/>", Contents(strPath));

    // A text with "<?" and "?>" anywhere is written as it is; one of them alone is not enough.
    ASSERT_TRUE(m_tDoc.SaveFile(strPath.c_str(), "<a>?></a><?", &strMessage));
    EXPECT_EQ("<a>?></a><?", Contents(strPath));
    ASSERT_TRUE(m_tDoc.SaveFile(strPath.c_str(), "<a>?></a>", nullptr));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<a>?></a>", Contents(strPath));

    // An empty text gets no declaration, so the file stays empty.
    ASSERT_TRUE(m_tDoc.SaveFile(strPath.c_str(), "", &strMessage));
    EXPECT_EQ("0 bytes", strMessage);
    EXPECT_EQ("", Contents(strPath));
}

TEST_F(XmlFile, LoadReadsWhatWasSaved)
{
    TLocaleEnv tEnv("C", nullptr, nullptr);
    const std::string strPath = Path("b.xml");
    std::string strText = "<r>\xc9\xe8\xb1\xb8";
    // The zero byte is appended on its own because a literal would end there; the text must travel
    // by its length, not as a C string.
    strText += '\0';
    strText += "</r>";
    ASSERT_TRUE(m_tDoc.SaveFile(strPath.c_str(), strText));
    // Old content that the load must replace, not append to.
    std::string strLoaded = "old";
    std::string strMessage;
    ASSERT_TRUE(m_tDoc.LoadFile(strPath.c_str(), strLoaded, &strMessage));
    const std::string strDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    EXPECT_EQ(strDecl + strText, strLoaded);
    // Unlike the message of a save, this one includes the declaration: 40 + 12 = 52 bytes.
    EXPECT_EQ(std::to_string(strDecl.size() + strText.size()) + " bytes", strMessage);

    const std::string strEmpty = Path("empty.xml");
    ASSERT_TRUE(m_tDoc.SaveFile(strEmpty.c_str(), ""));
    ASSERT_TRUE(m_tDoc.LoadFile(strEmpty.c_str(), strLoaded, &strMessage));
    EXPECT_EQ("", strLoaded);
    EXPECT_EQ("0 bytes", strMessage);
}

TEST_F(XmlFile, FailuresReportTheErrorText)
{
    std::string strText = "kept";
    std::string strMessage = "untouched";
    // A null path fails before either the text or the message is touched.
    EXPECT_FALSE(m_tDoc.LoadFile(nullptr, strText, &strMessage));
    EXPECT_FALSE(m_tDoc.SaveFile(nullptr, strText, &strMessage));
    EXPECT_EQ("untouched", strMessage);
    EXPECT_EQ("kept", strText);

    // Built without Path, since this file is never created and needs no removal.
    const std::string strMissing = m_strDir + "/missing.xml";
    EXPECT_FALSE(m_tDoc.LoadFile(strMissing.c_str(), strText, &strMessage));
    EXPECT_EQ("No such file or directory", strMessage);
    EXPECT_FALSE(m_tDoc.SaveFile((m_strDir + "/no/such.xml").c_str(), "<a/>", &strMessage));
    EXPECT_EQ("No such file or directory", strMessage);
    EXPECT_FALSE(m_tDoc.LoadFile(m_strDir.c_str(), strText, &strMessage));
    EXPECT_EQ("Is a directory", strMessage);
    EXPECT_FALSE(m_tDoc.LoadFile(strMissing.c_str(), strText));  // no message asked for
}

// The bytes of a save reach the file when it is closed; a full disk there is a
// failed save, not a success.
TEST_F(XmlFile, SaveToAFullDeviceFails)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full here";
    }
    std::string strMessage;
    EXPECT_FALSE(m_tDoc.SaveFile("/dev/full", "<a/>", &strMessage));
    EXPECT_EQ("No space left on device", strMessage);
}

// A file without a size to seek to is read to its end.
TEST_F(XmlFile, LoadFromAPipe)
{
    const std::string strFifo = Path("pipe");
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
    // More than a Linux pipe holds by default (65536 bytes), so the data cannot arrive in a single
    // read.
    const std::string strSent(200000, 'x');
    // Opening a FIFO blocks until its other end is opened too, so the writer needs its own thread.
    // Closing the stream at the end of the lambda gives the reader its end of file.
    std::thread tWriter([&strFifo, &strSent]() {
        std::ofstream tOut(strFifo, std::ios::binary);
        tOut << strSent;
    });
    std::string strText;
    std::string strMessage;
    const bool bOk = m_tDoc.LoadFile(strFifo.c_str(), strText, &strMessage);
    // Join comes before the assertion: a failed ASSERT returns at once, and destroying a joinable
    // thread calls std::terminate.
    tWriter.join();
    ASSERT_TRUE(bOk) << strMessage;
    EXPECT_EQ(strSent, strText);
    EXPECT_EQ("200000 bytes", strMessage);
}

TEST(XmlDeclaration, ByLanguageIdentifier)
{
    struct TCase {
        unsigned uLangId;
        const char* szEncoding;
        size_t uBytes;
    };
    // The size is 35 fixed bytes, with the line end, plus the encoding name: 35 + 6 = 41 for
    // "gb2312".
    const TCase atCases[] = {
        {0x0804, "gb2312", 41}, {0x0404, "big5", 39}, {0x0C04, "big5", 39},
        {0x1004, "big5", 39},   {0x0409, "UTF-8", 40}, {0x0411, "UTF-8", 40},
    };
    for (const TCase& c : atCases) {
        SCOPED_TRACE(c.uLangId);
        const std::string strDecl = CXmlParseSTL::DeclarationForLanguage(c.uLangId);
        EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"") + c.szEncoding + "\"?>\r\n", strDecl);
        EXPECT_EQ(c.uBytes, strDecl.size());
    }
}

TEST(XmlDeclaration, FromTheLocale)
{
    struct TCase {
        const char* szAll;
        const char* szMessages;
        const char* szLang;
        const char* szEncoding;
    };
    // The first non-empty variable in the order LC_ALL, LC_MESSAGES, LANG decides. Its codeset is
    // ignored: "zh_TW.UTF-8" gives big5. The language must be exactly "zh"; CN then gives gb2312,
    // and the other regions listed, or none, give big5.
    const TCase atCases[] = {
        {"zh_CN.GB18030", "en_US", "en_US", "gb2312"},
        {"", "zh_TW.UTF-8", "zh_CN", "big5"},  // an empty LC_ALL does not count
        {nullptr, nullptr, "zh_SG", "big5"},
        {nullptr, nullptr, "zh_HK.BIG5-HKSCS", "big5"},
        {nullptr, nullptr, "zh_CN@stroke", "gb2312"},
        {nullptr, nullptr, "zh", "big5"},
        {"C", "zh_CN", "zh_CN", "UTF-8"},
        {nullptr, nullptr, "zhx_CN", "UTF-8"},
        {nullptr, nullptr, nullptr, "UTF-8"},
        {"de_DE.UTF-8", nullptr, nullptr, "UTF-8"},
    };
    for (const TCase& c : atCases) {
        // Null entries are shown as "-", because a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.szAll ? c.szAll : "-") + " " + (c.szMessages ? c.szMessages : "-") + " " +
                     (c.szLang ? c.szLang : "-"));
        // Lives for one round of the loop, so each case starts from the restored environment.
        TLocaleEnv tEnv(c.szAll, c.szMessages, c.szLang);
        EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"") + c.szEncoding + "\"?>\r\n",
                  CXmlParseSTL::SystemDeclaration());
    }
}

TEST(XmlDeclaration, LastErrorText)
{
    // errno is set directly before each call, since the checks in between may change it.
    errno = ENOENT;
    EXPECT_EQ("No such file or directory", CXmlParseSTL::LastErrorText());
    errno = EACCES;
    EXPECT_EQ("Permission denied", CXmlParseSTL::LastErrorText());
}

}  // namespace
