/* SPDX-License-Identifier: Apache-2.0 */
// TLS 1.2 records made and opened by hand under a live connection's keys, for
// tests that send what OpenSSL itself would never send (a flood of
// HelloRequests from a server, of ClientHellos from a client) and read what
// the other side answered. AES-GCM suites only.
//
// Once a test writes records of its own, the connection's TLS object must
// write no more (its sequence numbers no longer match); the same holds for
// reading.
#ifndef KAVRA_TESTS_SUPPORT_TLSRECORDS_H
#define KAVRA_TESTS_SUPPORT_TLSRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace testsupport {

// Record types and the fields a test looks at.
enum : uint8_t { kTlsAlert = 21, kTlsHandshake = 22, kTlsApplicationData = 23 };
enum : uint8_t { kTlsAlertNoRenegotiation = 100 };
enum : uint8_t { kTlsHelloRequest = 0, kTlsClientHello = 1 };

// Counts a TLS object's records after its handshake, each way, from the
// moment it is installed (before the handshake): the sequence numbers that
// CTls12Records::Create needs. The counts live in the caller's array
// {read, written} and must outlive the object.
void CountTlsRecords(ssl_st* ptSsl, uint64_t* puCounts);

class CTls12Records {
public:
    // ptSsl: TLS 1.2 with its handshake done and an AES-GCM suite.
    // uWriteSeq, uReadSeq: the sequence numbers of the next record this side
    // writes and reads (each side's Finished was 0: 1 + the records counted
    // since). Null with *pstrError for anything else.
    static std::unique_ptr<CTls12Records> Create(ssl_st* ptSsl, uint64_t uWriteSeq, uint64_t uReadSeq,
                                                 std::string* pstrError);
    ~CTls12Records();
    CTls12Records(const CTls12Records&) = delete;
    CTls12Records& operator=(const CTls12Records&) = delete;

    // One record of this type and content (at most 16 KiB), sealed, appended
    // to *pvOut.
    bool Seal(uint8_t byType, const void* pData, size_t uLen, std::vector<uint8_t>* pvOut);
    // Opens the whole records at the front of *pvIn (a partial one stays) and
    // appends each (type, content). False when one does not authenticate.
    bool Open(std::vector<uint8_t>* pvIn, std::vector<std::pair<uint8_t, std::vector<uint8_t>>>* pvRecords);

private:
    CTls12Records();
    struct TDirection;
    std::unique_ptr<TDirection> m_ptWrite;
    std::unique_ptr<TDirection> m_ptRead;
};

// What the other side of a connection sent after the test took its records
// over, tallied by TallyTlsRecords.
struct TTlsTally {
    std::atomic<uint64_t> uRefusals{0};    // no_renegotiation warnings
    std::atomic<uint64_t> uHandshakes{0};  // handshake records (a handshake begun)
    std::atomic<uint64_t> uData{0};        // application data records
    std::atomic<bool> bClosed{false};      // the other side closed or reset the connection
    std::atomic<bool> bBadRecord{false};   // one that did not open
    std::string Data();                    // the application data, in order

    std::mutex tLock;
    std::string strData;
};

// Reads iFd, opens each record with tRecords and tallies it, until the other
// side closes, a record does not open, or bStop (looked at every 20 ms).
// For a thread of the test's.
void TallyTlsRecords(int iFd, CTls12Records& tRecords, TTlsTally& tTally, const std::atomic<bool>& bStop);

}  // namespace testsupport

#endif
