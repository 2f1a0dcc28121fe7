// SPDX-License-Identifier: Apache-2.0
// libPirla.so through its three entries, in the order the SDK uses them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

#include "companion/Pirla.h"
#include "tests/support/TestStreams.h"

using namespace Kavra::Proto::Media;
using namespace PirlaTest;

namespace {

// Polls every 5 ms for up to 60 seconds and tries the condition first. A false return means the
// time ran out, so callers must check it.
bool WaitFor(const std::function<bool()>& fnDone)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Cleared first, so a counter that GetStats leaves alone reads as 0 and not as stack garbage.
TPirlaStats StatsOf(IDecodeVideo* ptDecoder)
{
    TPirlaStats tStats;
    memset(&tStats, 0, sizeof(tStats));
    ptDecoder->GetStats(&tStats);
    return tStats;
}

}  // namespace

TEST(PirlaLibrary, OnlyTheThreeEntriesAreExported)
{
    // RTLD_NOW binds every function at load time, so an unresolved symbol fails here with a
    // message from dlerror instead of at a later call. RTLD_LOCAL keeps the library's symbols out
    // of lookups made by other libraries.
    void* pvLib = dlopen(PIRLA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, pvLib) << dlerror();
    // The entries are found under their plain names, so they need C linkage as well as being
    // exported.
    EXPECT_NE(nullptr, dlsym(pvLib, "PirlaCreateVideoOut"));
    EXPECT_NE(nullptr, dlsym(pvLib, "PirlaDestroyVideoOut"));
    EXPECT_NE(nullptr, dlsym(pvLib, "PirlaGetDecodeCreator"));
    // The player's own classes and the media format stay inside.
    EXPECT_EQ(nullptr, dlsym(pvLib, "_ZN5Pirla9CVideoOut6CreateEv"));
    EXPECT_EQ(nullptr, dlsym(pvLib, "_ZN5Kavra5Media5Crc32EPKhm"));
    dlclose(pvLib);
}

TEST(PirlaLibrary, HeadlessLiveViewInTheSdkOrder)
{
    TVideoParams tParams;
    tParams.iFrames = 15;
    const TStream tStream = EncodeVideo(tParams);
    ASSERT_FALSE(tStream.vecPackets.empty()) << "no H.264 encoder: " << tStream.strEncoder;
    CTempDir tDir;

    // 1. The output, when the device list is read; the window when live view starts.
    IVideoOut* ptOut = nullptr;
    ASSERT_EQ(0, PirlaCreateVideoOut(&ptOut));
    ASSERT_NE(nullptr, ptOut);
    ptOut->SetWindow(0);
    EXPECT_EQ(0u, ptOut->GetWindow());
    // An output without a window counts as ready; headless use is a normal state, not an error.
    ASSERT_NE(0, ptOut->IsReady());

    // 2. The first "HEAD" packet makes the decoder.
    const uint32_t uKind = kStreamKind;
    IDecodeCreator* ptCreator = PirlaGetDecodeCreator(&uKind, 1);
    ASSERT_NE(nullptr, ptCreator);
    EXPECT_EQ(ptCreator, PirlaGetDecodeCreator(&uKind, 1));  // creators live on
    IDecodeVideo* ptDecoder = ptCreator->CreateDecoder(-1);
    ASSERT_NE(nullptr, ptDecoder);
    EXPECT_EQ(0, ptDecoder->AttachOutput(ptOut));
    EXPECT_EQ(0, ptDecoder->InputHead("REAL", tStream.vecHead.data(), static_cast<uint32_t>(tStream.vecHead.size())));
    for (size_t i = 0; i < tStream.vecPackets.size(); ++i) {
        ptDecoder->InputData(tStream.vecPackets[i].data(), static_cast<uint32_t>(tStream.vecPackets[i].size()),
                             &tStream.vecTags[i], 0);
    }
    // Decoding may still be running when the last InputData returns, so the counter is polled.
    // Exactly 15 packets went in, so it cannot run past 15, and the capture below then gets the
    // last picture.
    ASSERT_TRUE(WaitFor([&]() { return StatsOf(ptDecoder).uFramesDecoded == 15; }));

    // 3. Volume and capture on request.
    EXPECT_EQ(0, ptDecoder->SetVolume(100));
    EXPECT_EQ(0, ptDecoder->SetVolume(0));
    const std::string strFile = tDir.File("picture.jpg");
    EXPECT_EQ(0, ptDecoder->CaptureImage(strFile.c_str()));
    TRgbPicture tPicture;
    ASSERT_TRUE(ReadPicture(strFile, &tPicture));
    // Pictures count from 0, so 14 is the last of the 15.
    EXPECT_LT(MeanDifference(tPicture, MakePattern(320, 240, 14), false), 5.0);
    // Same decoder and same picture as the capture above: only the file name's extension makes
    // this one fail.
    EXPECT_NE(0, ptDecoder->CaptureImage(tDir.File("picture.tiff").c_str()));

    // 4. Live view ends.
    EXPECT_EQ(0, ptDecoder->StopDecode());
    // The creator is fetched through the decoder, which must therefore still be alive here. The
    // call takes the pointer's address and sets it to null.
    ptDecoder->GetCreator()->DestroyDecoder(&ptDecoder);
    EXPECT_EQ(nullptr, ptDecoder);

    // 5. The channel goes.
    EXPECT_EQ(0, PirlaDestroyVideoOut(&ptOut));
    EXPECT_EQ(nullptr, ptOut);
    EXPECT_EQ(0, PirlaDestroyVideoOut(&ptOut));  // holding null
}

TEST(PirlaLibrary, UnknownKindsAndBadArgumentsAreRefused)
{
    const uint32_t uOther = 0x12345678;
    EXPECT_EQ(nullptr, PirlaGetDecodeCreator(&uOther, 1));
    EXPECT_EQ(nullptr, PirlaGetDecodeCreator(nullptr, 1));
    // Creating has nowhere to put its result and fails, while destroying through a null address
    // counts as success, just like destroying a pointer that holds null.
    EXPECT_NE(0, PirlaCreateVideoOut(nullptr));
    EXPECT_EQ(0, PirlaDestroyVideoOut(nullptr));
}

TEST(PirlaLibrary, OutputDestroyedBeforeItsDecoderIsSafe)
{
    TVideoParams tParams;
    tParams.iFrames = 10;
    const TStream tStream = EncodeVideo(tParams);
    ASSERT_FALSE(tStream.vecPackets.empty());
    IVideoOut* ptOut = nullptr;
    ASSERT_EQ(0, PirlaCreateVideoOut(&ptOut));
    const uint32_t uKind = kStreamKind;
    IDecodeVideo* ptDecoder = PirlaGetDecodeCreator(&uKind, 1)->CreateDecoder(-1);
    ASSERT_NE(nullptr, ptDecoder);
    ptDecoder->AttachOutput(ptOut);
    ptDecoder->InputHead("REAL", tStream.vecHead.data(), static_cast<uint32_t>(tStream.vecHead.size()));
    // The output goes while the decoder is still attached to it and before any packet is fed, so
    // all ten pictures are decoded with the output already gone.
    ASSERT_EQ(0, PirlaDestroyVideoOut(&ptOut));
    for (size_t i = 0; i < tStream.vecPackets.size(); ++i) {
        ptDecoder->InputData(tStream.vecPackets[i].data(), static_cast<uint32_t>(tStream.vecPackets[i].size()),
                             &tStream.vecTags[i], 0);
    }
    EXPECT_TRUE(WaitFor([&]() { return StatsOf(ptDecoder).uFramesDecoded == 10; }));
    // Destroying the decoder last covers its own cleanup too, which has to cope with an output
    // that no longer exists.
    ptDecoder->GetCreator()->DestroyDecoder(&ptDecoder);
}
