// SPDX-License-Identifier: Apache-2.0
// main() of the Windows test executables: GoogleTest's, with the tests that
// check POSIX-only behaviour left out (KAVRA_WIN_EXCLUDE, a filter's
// negative part set per executable in CMakeLists.txt, each with its reason).
// Left out means not listed: ctest neither runs nor counts them.
#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
#ifdef KAVRA_WIN_EXCLUDE
    std::string strFilter = GTEST_FLAG_GET(filter);
    strFilter += strFilter.find('-') == std::string::npos ? "-" : ":";
    strFilter += KAVRA_WIN_EXCLUDE;
    GTEST_FLAG_SET(filter, strFilter);
#endif
    return RUN_ALL_TESTS();
}
