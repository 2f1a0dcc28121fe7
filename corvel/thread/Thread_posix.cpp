// SPDX-License-Identifier: Apache-2.0
#include "corvel/thread/Thread.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Corvel {
namespace Thread {

uint32_t CurrentThreadId()
{
    // The system call runs once per thread; later calls read the cached id.
    static thread_local uint32_t s_uId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return s_uId;
}

int LastErrorCode() { return errno; }

void SetLastErrorCode(int iCode) { errno = iCode; }

void SleepMs(uint32_t uMs)
{
    struct timespec tReq;
    tReq.tv_sec = static_cast<time_t>(uMs / 1000);
    tReq.tv_nsec = static_cast<long>(uMs % 1000) * 1000000L;
    // A signal cuts the sleep short and leaves the remainder in tReq, so the loop sleeps only what
    // is left.
    while (::nanosleep(&tReq, &tReq) != 0 && errno == EINTR) {
    }
}

uint32_t TickCount()
{
    struct timespec tNow;
    ::clock_gettime(CLOCK_MONOTONIC, &tNow);
    // Computed in 64 bits, then cut: 4294968 s gives 4294968000 ms, returned as 704.
    return static_cast<uint32_t>(static_cast<uint64_t>(tNow.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tNow.tv_nsec) / 1000000u);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace Thread
}  // namespace Corvel
