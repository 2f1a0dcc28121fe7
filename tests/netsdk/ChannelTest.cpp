// SPDX-License-Identifier: Apache-2.0
// The live-view channel on its own, with a lock of the test's.
#include <thread>

#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using Corvel::Thread::TReadGuard;
using Corvel::Thread::TRWLock;
using doubles::TPirlaDouble;
using doubles::TTervoDouble;

namespace {

// Runs a single CNetChannel against the transport and player doubles, without a login or the event
// queue. The fixture gives the channel a relay command on connection 7 and a video output. Input
// then plays the part of a transport thread handing over one packet under a read hold. The tests
// check when a packet makes a decoder, when it is dropped, and what stopping or destroying the
// channel leaves in the doubles' call records. The lock belongs to each test, so its counters show
// the holds of that test alone.
class ChannelTest : public SdkTest {
protected:
    void SetUp() override
    {
        SdkTest::SetUp();
        TervoCreate(&m_ptTervo);
        CNetCmdPtr ptrCmd = CreateRelayNetCmd();
        ptrCmd->Attach(m_ptTervo, 7);
        ptrCmd->SetDevice("D", 1);
        IVideoOut* ptOut = nullptr;
        PirlaCreateVideoOut(&ptOut);
        m_ptrChannel.reset(new CNetChannel());
        m_ptrChannel->SetVideoOut(ptOut);
        m_ptrChannel->SetNetCmd(ptrCmd);
    }
    void TearDown() override
    {
        // The channel goes first: its command still uses m_ptTervo, and the counts below reach 0
        // only once its decoder and output are destroyed.
        m_ptrChannel.reset();
        EXPECT_EQ(TPirlaDouble::Get().LiveDecoders(), 0);
        EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 0);
        TervoDestroy(&m_ptTervo);
        SdkTest::TearDown();
    }
    void Input(const char* szTag, const std::vector<unsigned char>& vecData, TRWLock& tLock)
    {
        // The guard is passed on by reference because InputStream may have to trade this read hold
        // for a write hold to make a decoder.
        TReadGuard tGuard(tLock);
        const uint32_t uKind = 1;
        const uint32_t uTag = Code(szTag);
        m_ptrChannel->InputStream(&uKind, &uTag, vecData.data(), static_cast<uint32_t>(vecData.size()), tGuard);
    }
    ITervo* m_ptTervo = nullptr;
    CNetChannelPtr m_ptrChannel;
};

}  // namespace

TEST_F(ChannelTest, StopDuringTheUpgradeMakesNoDecoder)
{
    TRWLock tLock;
    m_ptrChannel->StartPlay();
    tLock.ReadLock();  // another reader: the packet's upgrade must wait for it
    // The packet needs a thread of its own, since its upgrade blocks until this thread gives up
    // its read hold.
    std::thread tPacket([&] { Input("HEAD", {'H', 'E', 'A', 'D'}, tLock); });
    // One sleeper means the packet has passed its first look at the play state and is waiting.
    // Stopping earlier would only test a packet for a channel that is not playing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return tLock.GetSleepCount() == 1; }));
    // A writer that runs while the packet waits for the write hold: live view stops.
    m_ptrChannel->StopPlay();
    // Now the upgrade succeeds, and the packet has to notice that play ended while it waited.
    tLock.ReadUnlock();
    tPacket.join();
    EXPECT_EQ(m_ptrChannel->GetDecoder(), nullptr);
    EXPECT_EQ(TPirlaDouble::Get().Count("CreateDecoder"), 0u);
    EXPECT_EQ(tLock.GetRWCount(), 0);
}

TEST_F(ChannelTest, HeadMakesTheDecoderAndStopDestroysIt)
{
    TRWLock tLock;
    Input("I_FR", std::vector<unsigned char>(10), tLock);  // not playing
    m_ptrChannel->StartPlay();
    Input("I_FR", std::vector<unsigned char>(10), tLock);  // before the head
    EXPECT_EQ(TPirlaDouble::Get().Count("InputData"), 0u);
    Input("HEAD", std::vector<unsigned char>(40, 'x'), tLock);
    ASSERT_NE(m_ptrChannel->GetDecoder(), nullptr);
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("InputHead").at(0).uValue, 40u);
    // The second head adds no new decoder: it goes to InputData under its own tag.
    Input("HEAD", std::vector<unsigned char>(40, 'y'), tLock);
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("InputData").at(0).strText, "HEAD")
        << "with a decoder a later head is data";
    m_ptrChannel->StopPlay();
    EXPECT_EQ(m_ptrChannel->GetDecoder(), nullptr);
    EXPECT_EQ(TPirlaDouble::Get().Ops().back(), "DestroyDecoder");
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), 1u);
    m_ptrChannel->StopPlay();
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), 1u) << "a channel that does not play changes nothing";
}

TEST_F(ChannelTest, DestroyingAPlayingChannelSkipsStopDecode)
{
    TRWLock tLock;
    m_ptrChannel->StartPlay();
    Input("HEAD", {'H', 'E', 'A', 'D'}, tLock);
    // No StopPlay comes before this, so the destructor alone has to release the decoder, then the
    // output.
    m_ptrChannel.reset();
    EXPECT_EQ(TPirlaDouble::Get().Count("StopDecode"), 0u);
    EXPECT_EQ(TPirlaDouble::Get().Count("DestroyDecoder"), 1u);
    EXPECT_EQ(TPirlaDouble::Get().Ops().back(), "DestroyVideoOut");
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), 1u) << "the command closes its open stream";
}

TEST_F(ChannelTest, MissingPiecesAreReported)
{
    CNetChannel tBare;
    EXPECT_FALSE(tBare.GetNetCmd());
    EXPECT_EQ(tBare.GetVideoOut(), nullptr);
    tBare.SetVideoOut(nullptr);
    tBare.SetNetCmd(CNetCmdPtr());
    EXPECT_EQ(m_tAsserts.Expressions(),
              (std::vector<std::string>{"m_ptrNetCmd.get() != NULL", "m_ptVideoOut != NULL", "ptVideoOut != NULL",
                                        "ptrNetCmd.get() != NULL"}));
}
