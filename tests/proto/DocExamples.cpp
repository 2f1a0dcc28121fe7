// SPDX-License-Identifier: Apache-2.0
#include "tests/proto/DocExamples.h"

#include <ctype.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace protodoc {

namespace {

// The casts matter because isxdigit is undefined for negative char values other than EOF.
bool IsHexByte(const std::string& strToken)
{
    return strToken.size() == 2 && isxdigit(static_cast<unsigned char>(strToken[0])) &&
           isxdigit(static_cast<unsigned char>(strToken[1]));
}

}  // namespace

bool ParseHexDump(const std::string& strDump, std::vector<uint8_t>* pvecOut, std::string* pstrError)
{
    // Bytes are appended as lines are read, so after a failure the output may hold the lines
    // before the error.
    pvecOut->clear();
    std::istringstream tLines(strDump);
    std::string strLine;
    std::vector<uint8_t> vecPrevious;
    bool bRepeat = false;
    bool bEnded = false;
    while (std::getline(tLines, strLine)) {
        if (strLine.empty()) {
            continue;
        }
        if (bEnded) {
            *pstrError = "bytes after the total length: " + strLine;
            return false;
        }
        if (strLine == "*") {
            // The star does not say how many lines it stands for; that follows from the offset on
            // the next line.
            bRepeat = true;
            continue;
        }
        std::istringstream tTokens(strLine);
        std::string strOffset;
        tTokens >> strOffset;
        char* pcEnd = nullptr;
        const unsigned long ulOffset = strtoul(strOffset.c_str(), &pcEnd, 16);
        if (strOffset.size() != 8 || *pcEnd != '\0') {
            *pstrError = "no offset: " + strLine;
            return false;
        }
        if (bRepeat) {
            // The lines left out repeat the one before, up to this offset.
            if (vecPrevious.size() != 16 || (ulOffset - pvecOut->size()) % 16 != 0) {
                *pstrError = "a repeat that does not fill whole lines before " + strOffset;
                return false;
            }
            // With 16 bytes read and a next offset of 00000040, which is 64, the previous line is
            // added three times: 16, 32, 48, 64. The check above ensures that whole lines land
            // exactly on the offset.
            while (pvecOut->size() < ulOffset) {
                pvecOut->insert(pvecOut->end(), vecPrevious.begin(), vecPrevious.end());
            }
            bRepeat = false;
        }
        if (ulOffset != pvecOut->size()) {
            *pstrError = "offset " + strOffset + " does not follow the bytes before it";
            return false;
        }
        std::vector<uint8_t> vecLine;
        std::string strToken;
        // A full line stops at 16 bytes. A shorter one stops at the first token that is not two
        // hex digits, normally the character column with its leading bar.
        while (vecLine.size() < 16 && tTokens >> strToken && IsHexByte(strToken)) {
            vecLine.push_back(static_cast<uint8_t>(strtoul(strToken.c_str(), nullptr, 16)));
        }
        // An offset with no bytes after it is the total length. It has already been matched
        // against the byte count above, so a wrong total is refused there.
        if (vecLine.empty()) {
            bEnded = true;  // the total length
            continue;
        }
        pvecOut->insert(pvecOut->end(), vecLine.begin(), vecLine.end());
        vecPrevious = vecLine;
    }
    // Without this check a dump cut off between two lines would pass as a shorter example.
    if (!bEnded) {
        *pstrError = "no total length at the end";
        return false;
    }
    return true;
}

std::vector<uint8_t> Example(const std::string& strDoc, const std::string& strName)
{
    const std::string strPath = std::string(KAVRA_DOCS_DIR) + "/" + strDoc;
    std::ifstream tFile(strPath);
    if (!tFile) {
        ADD_FAILURE() << "cannot read " << strPath;
        return std::vector<uint8_t>();
    }
    const std::string strFence = "```hex " + strName;
    std::string strLine;
    while (std::getline(tFile, strLine)) {
        // The whole line must match, so asking for one name cannot find a longer name that begins
        // with it. The first match in the document is used.
        if (strLine != strFence) {
            continue;
        }
        std::string strDump;
        while (std::getline(tFile, strLine) && strLine != "```") {
            // getline removes the line end, and the parser splits on it, so it is put back.
            strDump += strLine + "\n";
        }
        std::vector<uint8_t> vecBytes;
        std::string strError;
        if (!ParseHexDump(strDump, &vecBytes, &strError)) {
            ADD_FAILURE() << strDoc << ", example " << strName << ": " << strError;
            return std::vector<uint8_t>();
        }
        return vecBytes;
    }
    ADD_FAILURE() << strDoc << " has no example " << strName;
    return std::vector<uint8_t>();
}

}  // namespace protodoc
