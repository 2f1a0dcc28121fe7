/* SPDX-License-Identifier: Apache-2.0 */
// A temporary folder removed with its contents at the end of the scope.
#ifndef KAVRA_TESTS_TEMPDIR_H
#define KAVRA_TESTS_TEMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

class TTempDir {
public:
    TTempDir()
    {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "kavra-test-XXXXXX").string();
        char* szMade = mkdtemp(&strTemplate[0]);
        m_strPath = szMade != nullptr ? std::string(szMade) + "/" : std::string();
    }
    ~TTempDir()
    {
        std::error_code tError;
        if (!m_strPath.empty()) {
            std::filesystem::remove_all(m_strPath, tError);
        }
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // Ends with a slash.
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& strPath);

// Waits (yielding) until pred() holds or about 20 seconds passed; returns pred().
template <class Pred>
bool WaitFor(Pred pred);

}  // namespace testsupport

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

inline std::string ReadFile(const std::string& strPath)
{
    std::ifstream tIn(strPath, std::ios::binary);
    std::ostringstream tOut;
    tOut << tIn.rdbuf();
    return tOut.str();
}

template <class Pred>
bool WaitFor(Pred pred)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport

#endif
