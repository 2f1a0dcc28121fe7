// SPDX-License-Identifier: Apache-2.0
// The relay's TLS session stream against a real OpenSSL client on loopback:
// writes of every shape reach a slow reader whole and in order (records
// gathered, encrypted in place, batched into one send, the rest kept while
// the socket is full), reads go on while a write waits, a client that stops
// reading gets no completion and no progress, one that has gone costs a
// failed write and never a SIGPIPE (this test process does not set SIGPIPE
// aside), and a close_notify reads as the end of the stream.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "relay/Tls.h"
#include "tests/support/TlsCerts.h"

namespace {

namespace asio = boost::asio;
using Kavra::Relay::CSessionStream;
using Kavra::Relay::kTlsWriteChunkBytes;

// A TLS session between a CSessionStream (the relay's side, on an I/O
// thread) and a blocking OpenSSL client socket in the test's thread.
class RelayTlsStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        const testsupport::TTlsCerts* ptCerts = testsupport::TTlsCerts::Get();
        ASSERT_NE(ptCerts, nullptr) << "no openssl command to make the certificates";
        std::string strError;
        m_ptrContext = Kavra::Relay::MakeServerTlsContext(ptCerts->Path("chain.pem"), ptCerts->Path("server.key"),
                                                          std::string(), strError);
        ASSERT_TRUE(m_ptrContext) << strError;
        m_ptClientCtx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(m_ptClientCtx, nullptr);
    }
    void TearDown() override
    {
        if (m_ptClient != nullptr) {
            SSL_free(m_ptClient);
        }
        if (m_iClient >= 0) {
            close(m_iClient);
        }
        m_ptrWork.reset();
        if (m_tThread.joinable()) {
            asio::post(m_tStrand, [this] { m_ptStream.reset(); });
            m_tIo.stop();
            m_tThread.join();
        }
        m_ptStream.reset();
        if (m_ptClientCtx != nullptr) {
            SSL_CTX_free(m_ptClientCtx);
        }
    }
    // Connects and completes the handshake; iServerSendBuffer and
    // iClientReceiveBuffer (bytes, 0: the system's) make the socket fill soon.
    void Connect(int iServerSendBuffer, int iClientReceiveBuffer)
    {
        asio::ip::tcp::acceptor tAcceptor(m_tIo, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        m_iClient = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(m_iClient, 0);
        if (iClientReceiveBuffer > 0) {
            setsockopt(m_iClient, SOL_SOCKET, SO_RCVBUF, &iClientReceiveBuffer, sizeof(iClientReceiveBuffer));
        }
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tAddr.sin_port = htons(tAcceptor.local_endpoint().port());
        ASSERT_EQ(connect(m_iClient, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)), 0);
        const timeval tBound{10, 0};  // a read that waits longer fails the test instead of holding it
        setsockopt(m_iClient, SOL_SOCKET, SO_RCVTIMEO, &tBound, sizeof(tBound));
        asio::ip::tcp::socket tSocket(m_tIo);
        tAcceptor.accept(tSocket);
        if (iServerSendBuffer > 0) {
            tSocket.set_option(asio::socket_base::send_buffer_size(iServerSendBuffer));
        }
        m_ptStream.reset(new CSessionStream(std::move(tSocket), m_ptrContext));
        m_ptrWork.reset(new asio::executor_work_guard<asio::io_context::executor_type>(m_tIo.get_executor()));
        m_tThread = std::thread([this] { m_tIo.run(); });
        std::promise<boost::system::error_code> tShaken;
        asio::post(m_tStrand, [this, &tShaken] {
            m_ptStream->AsyncHandshake(asio::bind_executor(
                m_tStrand, [&tShaken](const boost::system::error_code& tErr) { tShaken.set_value(tErr); }));
        });
        m_ptClient = SSL_new(m_ptClientCtx);
        SSL_set_fd(m_ptClient, m_iClient);
        ASSERT_EQ(SSL_connect(m_ptClient), 1);
        auto tFuture = tShaken.get_future();
        ASSERT_EQ(tFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_FALSE(tFuture.get());
    }
    // Writes all of vecData as the session does: the buffers from where the
    // last write stopped, each piece of vecPieces bytes (cycling), again at
    // every completion. Runs on the strand; fnDone gets the error or success.
    struct TWriter {
        std::vector<uint8_t> vecData;
        std::vector<size_t> vecPieces;
        size_t uDone = 0;
        size_t uLargest = 0;
        size_t uWrites = 0;
        std::promise<boost::system::error_code> tFinished;
    };
    void WriteAll(TWriter& tWriter)
    {
        if (tWriter.uDone == tWriter.vecData.size()) {
            tWriter.tFinished.set_value(boost::system::error_code());
            return;
        }
        std::vector<asio::const_buffer> vecBuffers;
        size_t uPos = tWriter.uDone;
        for (size_t i = 0; uPos < tWriter.vecData.size() && vecBuffers.size() < 64; ++i) {
            const size_t uLen = std::min(tWriter.vecPieces[i % tWriter.vecPieces.size()], tWriter.vecData.size() - uPos);
            vecBuffers.emplace_back(tWriter.vecData.data() + uPos, uLen);
            uPos += uLen;
        }
        m_ptStream->AsyncWriteSome(vecBuffers, asio::bind_executor(m_tStrand, [this, &tWriter](
                                                                                  const boost::system::error_code& tErr,
                                                                                  size_t uBytes) {
            if (tErr) {
                tWriter.tFinished.set_value(tErr);
                return;
            }
            tWriter.uDone += uBytes;
            tWriter.uLargest = std::max(tWriter.uLargest, uBytes);
            ++tWriter.uWrites;
            WriteAll(tWriter);
        }));
    }
    // Reads exactly uSize bytes on the client.
    std::vector<uint8_t> ClientRead(size_t uSize, bool bSlow)
    {
        std::vector<uint8_t> vecIn;
        std::vector<uint8_t> vecBuf(bSlow ? 3000 : 65536);
        while (vecIn.size() < uSize) {
            const int iGot = SSL_read(m_ptClient, vecBuf.data(), static_cast<int>(vecBuf.size()));
            if (iGot <= 0) {
                break;
            }
            vecIn.insert(vecIn.end(), vecBuf.data(), vecBuf.data() + iGot);
            if (bSlow) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return vecIn;
    }

    asio::io_context m_tIo;
    asio::strand<asio::io_context::executor_type> m_tStrand{asio::make_strand(m_tIo)};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> m_ptrWork;
    std::thread m_tThread;
    Kavra::Relay::TTlsContextPtr m_ptrContext;
    std::unique_ptr<CSessionStream> m_ptStream;
    SSL_CTX* m_ptClientCtx = nullptr;
    SSL* m_ptClient = nullptr;
    int m_iClient = -1;
};

std::vector<uint8_t> Pattern(size_t uSize)
{
    std::vector<uint8_t> vec(uSize);
    uint32_t uState = 2463534242u;
    for (uint8_t& by : vec) {
        uState ^= uState << 13;
        uState ^= uState >> 17;
        uState ^= uState << 5;
        by = static_cast<uint8_t>(uState);
    }
    return vec;
}

TEST_F(RelayTlsStream, WritesOfEveryShapeReachASlowReaderWholeAndInOrderWhileReadsGoOn)
{
    // A frame's header and packet, a key frame larger than a record, many
    // small pieces (control frames), pieces of exactly a record, and one
    // buffer far larger than a write takes.
    const std::vector<std::vector<size_t>> vecShapes = {
        {24, 9400}, {24, 40000}, {24}, {16384}, {16383, 2}, {1 << 20}};
    Connect(4096, 4096);  // the socket fills at once: the records wait in the stream
    // A read in flight the whole time, as a session has.
    std::promise<std::vector<uint8_t>> tRead;
    std::vector<uint8_t> vecReadBuf(4096);
    asio::post(m_tStrand, [&] {
        m_ptStream->AsyncReadSome(asio::buffer(vecReadBuf),
                                  asio::bind_executor(m_tStrand, [&](const boost::system::error_code& tErr, size_t uGot) {
                                      tRead.set_value(tErr ? std::vector<uint8_t>()
                                                           : std::vector<uint8_t>(vecReadBuf.begin(),
                                                                                  vecReadBuf.begin() + uGot));
                                  }));
    });
    size_t uShape = 0;
    for (const std::vector<size_t>& vecPieces : vecShapes) {
        SCOPED_TRACE("shape " + std::to_string(uShape++));
        TWriter tWriter;
        tWriter.vecData = Pattern(600 * 1000 + uShape);
        tWriter.vecPieces = vecPieces;
        asio::post(m_tStrand, [this, &tWriter] { WriteAll(tWriter); });
        if (uShape == 1) {
            // While the first writes wait for the socket, the client speaks.
            ASSERT_EQ(SSL_write(m_ptClient, "heartbeat", 9), 9);
        }
        const std::vector<uint8_t> vecIn = ClientRead(tWriter.vecData.size(), uShape <= 2);
        auto tFuture = tWriter.tFinished.get_future();
        ASSERT_EQ(tFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(tFuture.get());
        ASSERT_EQ(vecIn.size(), tWriter.vecData.size());
        EXPECT_TRUE(vecIn == tWriter.vecData) << "the bytes arrived changed or out of order";
        EXPECT_LE(tWriter.uLargest, kTlsWriteChunkBytes);
        EXPECT_GE(tWriter.uWrites, tWriter.vecData.size() / kTlsWriteChunkBytes);
    }
    auto tReadFuture = tRead.get_future();
    ASSERT_EQ(tReadFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::vector<uint8_t> vecGot = tReadFuture.get();
    EXPECT_EQ(std::string(vecGot.begin(), vecGot.end()), "heartbeat");
}

TEST_F(RelayTlsStream, AClientThatStopsReadingGetsNoCompletionAndNoProgressUntilItReads)
{
    Connect(4096, 4096);
    TWriter tWriter;
    tWriter.vecData = Pattern(4 * kTlsWriteChunkBytes);
    tWriter.vecPieces = {24, 9400};
    asio::post(m_tStrand, [this, &tWriter] { WriteAll(tWriter); });
    auto tFuture = tWriter.tFinished.get_future();
    EXPECT_EQ(tFuture.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // What the session's clock sees: bytes went out at first, then none.
    std::promise<bool> tFirst;
    asio::post(m_tStrand, [&] { tFirst.set_value(m_ptStream->TookBytesSinceAsked()); });
    EXPECT_TRUE(tFirst.get_future().get());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::promise<std::pair<bool, size_t>> tStalled;
    asio::post(m_tStrand, [&] { tStalled.set_value({m_ptStream->TookBytesSinceAsked(), tWriter.uDone}); });
    const std::pair<bool, size_t> tState = tStalled.get_future().get();
    EXPECT_FALSE(tState.first) << "no byte went out, yet progress was reported";
    EXPECT_LT(tState.second, tWriter.vecData.size());
    // The client reads again: everything arrives.
    const std::vector<uint8_t> vecIn = ClientRead(tWriter.vecData.size(), false);
    ASSERT_EQ(tFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(tFuture.get());
    EXPECT_TRUE(vecIn == tWriter.vecData);
}

TEST_F(RelayTlsStream, WritesToAClientThatHasGoneFailWithoutASignal)
{
    struct sigaction tOld {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &tOld), 0);
    ASSERT_EQ(tOld.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action to mean anything";
    Connect(0, 0);
    // The client resets the connection: the writes that follow fail (the
    // first may still be taken by the kernel), and the process lives on.
    linger tLinger{1, 0};
    ASSERT_EQ(setsockopt(m_iClient, SOL_SOCKET, SO_LINGER, &tLinger, sizeof(tLinger)), 0);
    close(m_iClient);
    m_iClient = -1;
    TWriter tWriter;
    tWriter.vecData = Pattern(64 * 1024 * 1024);  // more than the socket ever holds
    tWriter.vecPieces = {24, 9400};
    asio::post(m_tStrand, [this, &tWriter] { WriteAll(tWriter); });
    auto tFuture = tWriter.tFinished.get_future();
    ASSERT_EQ(tFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const boost::system::error_code tErr = tFuture.get();
    EXPECT_TRUE(tErr == boost::asio::error::broken_pipe || tErr == boost::asio::error::connection_reset)
        << tErr.message();
}

TEST_F(RelayTlsStream, ACloseNotifyReadsAsTheEndOfTheStream)
{
    Connect(0, 0);
    ASSERT_EQ(SSL_write(m_ptClient, "last", 4), 4);
    SSL_shutdown(m_ptClient);
    std::promise<std::pair<boost::system::error_code, std::string>> tRead;
    std::vector<uint8_t> vecBuf(64);
    std::string strGot;
    std::function<void()> fnRead = [&] {
        m_ptStream->AsyncReadSome(asio::buffer(vecBuf), asio::bind_executor(m_tStrand, [&](const boost::system::error_code& tErr,
                                                                                          size_t uGot) {
            if (tErr) {
                tRead.set_value({tErr, strGot});
                return;
            }
            strGot.append(vecBuf.begin(), vecBuf.begin() + uGot);
            fnRead();
        }));
    };
    asio::post(m_tStrand, fnRead);
    auto tFuture = tRead.get_future();
    ASSERT_EQ(tFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto tResult = tFuture.get();
    EXPECT_EQ(tResult.second, "last");
    EXPECT_EQ(tResult.first, boost::asio::error::eof) << tResult.first.message();
}

}  // namespace
