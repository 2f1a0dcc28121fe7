// SPDX-License-Identifier: Apache-2.0
// The relay's TLS sessions write through a socket BIO of their own: a client
// that has gone must cost a failed write, never a SIGPIPE that ends the
// process embedding the relay (this test process does not set SIGPIPE aside).
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>

#include <gtest/gtest.h>

#include "relay/Tls.h"

namespace {

// A connected pair of TCP sockets on loopback.
bool TcpPair(int aiFd[2])
{
    const int iListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(tAddr);
    bool bOk = iListen >= 0 && bind(iListen, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0 &&
               listen(iListen, 1) == 0 && getsockname(iListen, reinterpret_cast<sockaddr*>(&tAddr), &uLen) == 0;
    aiFd[0] = bOk ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    bOk = bOk && aiFd[0] >= 0 && connect(aiFd[0], reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
    aiFd[1] = bOk ? accept(iListen, nullptr, nullptr) : -1;
    if (iListen >= 0) {
        close(iListen);
    }
    return bOk && aiFd[1] >= 0;
}

}  // namespace

TEST(RelayTlsBio, WritesToAPeerThatHasGoneFailWithoutASignal)
{
    struct sigaction tOld {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &tOld), 0);
    ASSERT_EQ(tOld.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action to mean anything";
    int aiFd[2];
    ASSERT_TRUE(TcpPair(aiFd));
    BIO* ptBio = BIO_new(Kavra::Relay::NoSignalSocketBio());
    ASSERT_NE(ptBio, nullptr);
    BIO_set_data(ptBio, reinterpret_cast<void*>(static_cast<intptr_t>(aiFd[1])));

    // Bytes both ways while the peer is there.
    ASSERT_EQ(BIO_write(ptBio, "hello", 5), 5);
    char szBuf[8] = {};
    ASSERT_EQ(recv(aiFd[0], szBuf, sizeof(szBuf), 0), 5);
    ASSERT_EQ(send(aiFd[0], "back", 4, 0), 4);
    ASSERT_EQ(BIO_read(ptBio, szBuf, sizeof(szBuf)), 4);
    int iFd = -1;
    EXPECT_EQ(BIO_get_fd(ptBio, &iFd), aiFd[1]);
    EXPECT_EQ(iFd, aiFd[1]);

    // The peer resets the connection: the writes that follow fail (the
    // first may still be taken by the kernel), and the process lives on.
    linger tLinger{1, 0};
    ASSERT_EQ(setsockopt(aiFd[0], SOL_SOCKET, SO_LINGER, &tLinger, sizeof(tLinger)), 0);
    close(aiFd[0]);
    int iResult = 0;
    for (int i = 0; i < 50 && iResult >= 0; ++i) {
        iResult = BIO_write(ptBio, "more bytes", 10);
        if (iResult >= 0) {
            usleep(10 * 1000);
        }
    }
    EXPECT_LT(iResult, 0);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_FALSE(BIO_should_retry(ptBio)) << "a gone peer is no reason to wait";

    BIO_free(ptBio);
    close(aiFd[1]);
}
