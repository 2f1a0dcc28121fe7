// SPDX-License-Identifier: Apache-2.0
// libTervo.so through its exported entries only, as the SDK uses it.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestPeer.h"
#include "companion/Tervo.h"
#include "tervo/TervoApi.h"

using namespace TervoTest;

// Takes one transport through its whole life against a loopback peer: create, connect, one message
// each way, statistics, stop and destroy. The sink is set before Start, and each later step waits
// for the notice or frame that the step before it brings about.
TEST(TervoLibrary, CreateConnectSendReceiveDestroy)
{
    ITervo* ptTervo = nullptr;
    ASSERT_EQ(0, TervoCreate(&ptTervo));
    ASSERT_TRUE(ptTervo != nullptr);
    TRecordingSink tSink;
    ptTervo->SetNotifyWnd(&tSink);
    ptTervo->Start();

    TTestListener tListener;
    const NET_HANDLE hNet = ptTervo->Connect("127.0.0.1", tListener.Port(), 0);
    std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr);
    ASSERT_TRUE(ptPeer->Handshake());
    // Waits for the connection to be up, because the Send below must succeed at its first try.
    ASSERT_TRUE(tSink.WaitFor(WM_TERVO_CONNECTED, hNet));

    const uint32_t uCode = TERVO_FOURCC('O', 'P', 'E', 'N'), uParam = 3;
    ASSERT_EQ(0, ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, &uParam, "head", 4));
    TReceived tFrame;
    ASSERT_TRUE(ptPeer->ReadMessage(&tFrame));
    EXPECT_EQ(uCode, tFrame.tHead.uCode);

    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, uCode, 4, 0, "reply", 5));
    ASSERT_TRUE(tSink.WaitFor(WM_TERVO_MESSAGE, 0));
    char szBuf[16];
    NET_HANDLE hFrom = 0;
    // uLen goes in as the buffer's size and comes back as the message's length, 5 here, which
    // bounds the string built below.
    uint32_t uGotCode = 0, uGotParam = 0, uLen = sizeof(szBuf);
    ASSERT_EQ(0, ptTervo->Recv(&hFrom, &uGotCode, &uGotParam, szBuf, &uLen));
    EXPECT_EQ(std::string("reply"), std::string(szBuf, uLen));

    TTervoStats tStats;
    ASSERT_EQ(0, TervoGetStats(ptTervo, &tStats));
    EXPECT_EQ(1u, tStats.uConnectionsUp);

    ptTervo->Stop();
    EXPECT_EQ(0, TervoDestroy(&ptTervo));
    // The pointer is cleared through its address, so the second destroy is given null.
    EXPECT_TRUE(ptTervo == nullptr);
    EXPECT_EQ(0, TervoDestroy(&ptTervo)) << "destroying nothing is harmless";
    EXPECT_NE(0, TervoCreate(nullptr));
}
