// SPDX-License-Identifier: Apache-2.0
// The writes a fan-out starts: each writer added is started once, on a thread
// of its own io_context, however the list is cut into posts.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay/Limits.h"
#include "relay/WriteKicks.h"

using namespace Kavra::Relay;

namespace {

class CCountingWriter : public IKickedWriter {
public:
    explicit CCountingWriter(boost::asio::io_context& tIo) : m_tIo(tIo) {}
    void StartWrite() override
    {
        ++m_iStarts;
        if (!m_tIo.get_executor().running_in_this_thread()) {
            m_bWrongThread = true;
        }
    }
    boost::asio::io_context& m_tIo;
    std::atomic<int> m_iStarts{0};
    std::atomic<bool> m_bWrongThread{false};
};

}  // namespace

TEST(WriteKicks, EveryWriterStartsOnceOnItsOwnIoContextAcrossGroups)
{
    boost::asio::io_context tIoA;
    boost::asio::io_context tIoB;
    std::vector<std::shared_ptr<CCountingWriter>> vecWriters;
    CWriteKicks tKicks;
    // More than two groups' worth on one io_context, then a few on another,
    // then the first again: groups end at either bound.
    const size_t uCounts[] = {2 * kKicksPerPost + 5, 3, 7};
    for (size_t uRun = 0; uRun < 3; ++uRun) {
        boost::asio::io_context& tIo = uRun == 1 ? tIoB : tIoA;
        for (size_t i = 0; i < uCounts[uRun]; ++i) {
            vecWriters.push_back(std::make_shared<CCountingWriter>(tIo));
            tKicks.Add(tIo, vecWriters.back());
        }
    }
    EXPECT_FALSE(tKicks.Empty());
    tKicks.Post();
    EXPECT_TRUE(tKicks.Empty());
    for (const auto& ptrWriter : vecWriters) {
        EXPECT_EQ(ptrWriter->m_iStarts.load(), 0) << "started before its io_context ran";
    }
    // A with two threads, B with one.
    std::thread tThreadA([&] { tIoA.run(); });
    tIoA.run();
    tThreadA.join();
    // Only A's posts ran: B's writers wait for B.
    for (const auto& ptrWriter : vecWriters) {
        EXPECT_EQ(ptrWriter->m_iStarts.load(), &ptrWriter->m_tIo == &tIoA ? 1 : 0);
    }
    tIoB.run();
    for (const auto& ptrWriter : vecWriters) {
        EXPECT_EQ(ptrWriter->m_iStarts.load(), 1);
        EXPECT_FALSE(ptrWriter->m_bWrongThread.load());
    }
    // The list is reused empty: a second post starts nothing again.
    tKicks.Post();
    tIoA.restart();
    EXPECT_EQ(tIoA.poll(), 0u);
}
