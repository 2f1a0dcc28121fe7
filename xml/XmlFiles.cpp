// SPDX-License-Identifier: Apache-2.0
// Files of the XML document and the declaration that a saved file receives.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "xml/XmlParseSTL.h"
#include "xml/XmlPlatform.h"

namespace {

// Each declaration ends with its own line break, so the document text can be written straight
// after it.
const char DECL_GB2312[] = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n";
const char DECL_BIG5[] = "<?xml version=\"1.0\" encoding=\"big5\"?>\r\n";
const char DECL_UTF8[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

constexpr unsigned LANG_CHINESE = 0x04;
constexpr unsigned SUBLANG_CHINESE_SIMPLIFIED = 2;

// "%s%d bytes" from an empty string and a size.
std::string BytesMessage(long long llSize)
{
    return std::to_string(llSize) + " bytes";
}

}  // namespace

// The low 10 bits of the identifier select the language and the next 6 the variant. For example,
// 0x0804 gives 0x04 and 2, hence gb2312; 0x0404 gives 0x04 and 1, hence big5; 0x0409 gives 0x09,
// hence UTF-8.
const char* CXmlParseSTL::DeclarationForLanguage(unsigned uLangId)
{
    const unsigned uPrimary = uLangId & 0x3FF;
    const unsigned uSub = (uLangId >> 10) & 0x3F;
    if (uPrimary != LANG_CHINESE) {
        return DECL_UTF8;
    }
    return uSub == SUBLANG_CHINESE_SIMPLIFIED ? DECL_GB2312 : DECL_BIG5;
}

const char* CXmlParseSTL::SystemDeclaration()
{
    return DeclarationForLanguage(XmlPlatform::SystemLanguageId());
}

// Reads errno at the moment of the call, so it must run before anything else can change that
// value. The text is cut at its first line break to keep the message on one line.
std::string CXmlParseSTL::LastErrorText()
{
    std::string str = XmlPlatform::ErrorText(errno);
    const size_t uBreak = str.find_first_of("\r\n");
    if (uBreak != std::string::npos) {
        str.erase(uBreak);
    }
    return str;
}

// A null path or a failed open leaves strText as it was; any later failure leaves it empty.
// pMessage may be null; otherwise it receives the error text, or the size on success, but a null
// path sets no message.
bool CXmlParseSTL::LoadFile(const char* szPath, std::string& strText, std::string* pMessage, uint32_t* /*puOptions*/)
{
    if (szPath == nullptr) {
        return false;
    }
    FILE* pFile = XmlPlatform::OpenFile(szPath, "rb");
    if (pFile == nullptr) {
        if (pMessage != nullptr) {
            *pMessage = LastErrorText();
        }
        return false;
    }
    strText.clear();
    // Stays negative unless the end can be found and the position brought back to the start, which
    // selects the chunked read below. A size of 0 takes no branch and succeeds with empty text.
    long long llSize = -1;
    if (fseek(pFile, 0, SEEK_END) == 0) {
        llSize = ftell(pFile);
        if (fseek(pFile, 0, SEEK_SET) != 0) {
            llSize = -1;
        }
    }
    bool bOk = true;
    // Keeps the cause of the failure across fclose, which may change errno.
    int iErr = 0;
    if (llSize > MAX_TEXT) {
        bOk = false;
        iErr = EFBIG;
    } else if (llSize > 0) {
        std::string strBuffer(static_cast<size_t>(llSize), '\0');
        const size_t uRead = fread(&strBuffer[0], 1, strBuffer.size(), pFile);
        if (uRead < strBuffer.size() && ferror(pFile)) {
            bOk = false;
            iErr = errno;
        } else {
            // A short read without a stream error is accepted, and the unread tail of zero bytes
            // is dropped.
            strBuffer.resize(uRead);
            strText.swap(strBuffer);
        }
    } else if (llSize < 0) {
        // No size to seek to (a pipe, a device): read to the end, within the
        // length a document can have.
        llSize = 0;
        char szChunk[65536];
        for (;;) {
            const size_t uRead = fread(szChunk, 1, sizeof(szChunk), pFile);
            // Checked before appending, so the text never grows past the limit.
            if (strText.size() + uRead > static_cast<size_t>(MAX_TEXT)) {
                bOk = false;
                iErr = EFBIG;
                break;
            }
            strText.append(szChunk, uRead);
            // A short chunk means end of file or an error, and only ferror tells them apart.
            if (uRead < sizeof(szChunk)) {
                if (ferror(pFile)) {
                    bOk = false;
                    iErr = errno;
                }
                break;
            }
        }
        llSize = static_cast<long long>(strText.size());
    }
    fclose(pFile);
    if (!bOk) {
        strText.clear();
        if (pMessage != nullptr) {
            errno = iErr;
            *pMessage = LastErrorText();
        }
        return false;
    }
    if (pMessage != nullptr) {
        *pMessage = BytesMessage(llSize);
    }
    return true;
}

// Empty text produces an empty file without a declaration. Otherwise the bytes are written
// unconverted, and the size reported leaves out any declaration added.
bool CXmlParseSTL::SaveFile(const char* szPath, const std::string& strText, std::string* pMessage,
                            uint32_t* /*puOptions*/)
{
    if (szPath == nullptr) {
        return false;
    }
    FILE* pFile = XmlPlatform::OpenFile(szPath, "wb");
    if (pFile == nullptr) {
        if (pMessage != nullptr) {
            *pMessage = LastErrorText();
        }
        return false;
    }
    bool bOk = true;
    int iErr = 0;
    if (!strText.empty()) {
        if (strText.find("<?") == std::string::npos || strText.find("?>") == std::string::npos) {
            const char* szDecl = SystemDeclaration();
            fwrite(szDecl, 1, strlen(szDecl), pFile);
        }
        if (fwrite(strText.data(), 1, strText.size(), pFile) != strText.size()) {
            bOk = false;
            iErr = errno;
        }
    }
    // Buffered bytes reach the file only when it is closed: a failed close
    // (a full disk) is a failed save.
    if (fclose(pFile) != 0 && bOk) {
        // Reached only if the writing succeeded, so an earlier write error is not replaced by the
        // one from closing.
        bOk = false;
        iErr = errno;
    }
    if (pMessage != nullptr) {
        if (bOk) {
            *pMessage = BytesMessage(static_cast<long long>(strText.size()));
        } else {
            // LastErrorText takes its cause from errno, which fclose may have changed since the
            // failure.
            errno = iErr;
            *pMessage = LastErrorText();
        }
    }
    return bOk;
}
