// SPDX-License-Identifier: Apache-2.0
// The three DLLs as an application and the SDK load them: KavraSdk.dll's
// functions by name and by ordinal (1 to 11 in the order of the export table,
// the library's own after them), the companions' entries by ordinal.
#include <windows.h>

#include <gtest/gtest.h>

#include "include/KavraSdk.h"
#include "tests/win32/EventWindowFinder.h"

namespace {

FARPROC ByOrdinal(HMODULE hModule, int iOrdinal)
{
    return ::GetProcAddress(hModule, MAKEINTRESOURCEA(iOrdinal));
}

// An entry as the function type it has (through void*, as GetProcAddress's
// callers do).
template <class PFN>
PFN Entry(HMODULE hModule, int iOrdinal)
{
    return reinterpret_cast<PFN>(reinterpret_cast<void*>(ByOrdinal(hModule, iOrdinal)));
}

struct TModule {
    explicit TModule(const char* szName) : hModule(::LoadLibraryA(szName)) {}
    ~TModule()
    {
        if (hModule != nullptr) {
            ::FreeLibrary(hModule);
        }
    }
    HMODULE hModule;
};

void ExpectOrdinals(const char* szDll, const char* const* pszNames, int nNames)
{
    TModule tDll(szDll);
    ASSERT_NE(tDll.hModule, nullptr) << szDll << " loads (error " << ::GetLastError() << ")";
    for (int i = 0; i < nNames; ++i) {
        SCOPED_TRACE(pszNames[i]);
        const FARPROC pfnByName = ::GetProcAddress(tDll.hModule, pszNames[i]);
        ASSERT_NE(pfnByName, nullptr);
        EXPECT_EQ(ByOrdinal(tDll.hModule, i + 1), pfnByName) << "ordinal " << i + 1;
    }
    EXPECT_EQ(ByOrdinal(tDll.hModule, nNames + 1), nullptr) << "nothing after the last entry";
}

}  // namespace

TEST(Exports, KavraSdkByNameAndOrdinal)
{
    const char* const aszNames[] = {
        "KAVRA_Init", "KAVRA_Cleanup", "KAVRA_SetMsgCallBack", "KAVRA_Login", "KAVRA_Logout", "KAVRA_RealPlay",
        "KAVRA_StopRealPlay", "KAVRA_Volume", "KAVRA_CaptureImg", "KAVRA_DevSearch", "KAVRA_DevSetNetParam",
        // The library's own, after the eleven.
        "KAVRA_SetChallengeKey", "KAVRA_DispatchEvents", "KAVRA_SetTls"};
    ExpectOrdinals("KavraSdk.dll", aszNames, 14);
    TModule tSdk("KavraSdk.dll");
    EXPECT_EQ(::GetProcAddress(tSdk.hModule, "KAVRA_GetEventFd"), nullptr) << "POSIX only";
    EXPECT_EQ(::GetProcAddress(tSdk.hModule, "DllMain"), nullptr);
}

TEST(Exports, CompanionEntriesByOrdinal)
{
    const char* const aszTervo[] = {"TervoCreate", "TervoDestroy", "TervoGetStats"};
    ExpectOrdinals("Tervo.dll", aszTervo, 3);
    const char* const aszPirla[] = {"PirlaCreateVideoOut", "PirlaDestroyVideoOut", "PirlaGetDecodeCreator"};
    ExpectOrdinals("Pirla.dll", aszPirla, 3);
}

// The life cycle through the ordinals alone, with the real transport and
// player loaded behind the SDK.
TEST(Exports, LifeCycleThroughTheOrdinals)
{
    TModule tSdk("KavraSdk.dll");
    ASSERT_NE(tSdk.hModule, nullptr);
    typedef int32_t(KAVRA_CALL * PFN_INIT)(void);
    typedef void(KAVRA_CALL * PFN_CLEANUP)(void);
    typedef int32_t(KAVRA_CALL * PFN_SETCB)(MsgCallBack, void*);
    typedef int(KAVRA_CALL * PFN_DISPATCH)(int);
    const PFN_INIT pfnInit = Entry<PFN_INIT>(tSdk.hModule, 1);
    const PFN_CLEANUP pfnCleanup = Entry<PFN_CLEANUP>(tSdk.hModule, 2);
    const PFN_SETCB pfnSetCb = Entry<PFN_SETCB>(tSdk.hModule, 3);
    const PFN_DISPATCH pfnDispatch = Entry<PFN_DISPATCH>(tSdk.hModule, 13);
    ASSERT_TRUE(pfnInit && pfnCleanup && pfnSetCb && pfnDispatch);
    EXPECT_EQ(pfnSetCb(nullptr, nullptr), 0) << "before KAVRA_Init";
    EXPECT_EQ(pfnInit(), 1);
    EXPECT_NE(wintest::FindEventWindow(), nullptr);
    EXPECT_EQ(pfnSetCb(nullptr, nullptr), 1);
    pfnCleanup();
    EXPECT_EQ(pfnDispatch(0), 1) << "the window's close";
    EXPECT_EQ(wintest::FindEventWindow(), nullptr);
    MSG tMsg;
    EXPECT_TRUE(::PeekMessageA(&tMsg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}
