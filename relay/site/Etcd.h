/* SPDX-License-Identifier: Apache-2.0 */
// A client of etcd's v3 API through its JSON gateway (HTTP/1.1 POSTs to
// /v3/kv/..., /v3/lease/..., /v3/watch; keys and values in base64; 64-bit
// numbers as strings). Several endpoints of one cluster: a request that fails
// on one (connection refused, time-out, a 5xx answer) is tried on the next,
// each at most once. Every request has a time-out and every answer a size
// bound (docs/relay.md, "A site of relays").
#ifndef KAVRA_RELAY_SITE_ETCD_H
#define KAVRA_RELAY_SITE_ETCD_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kavra {
namespace Relay {
namespace Site {

// The largest answer of one request (a range over a whole site of 100,000
// DVRs stays well below it).
constexpr size_t kMaxEtcdResponseBytes = 256u * 1024u * 1024u;
// The largest single message of a watch stream.
constexpr size_t kMaxWatchMessageBytes = 64u * 1024u * 1024u;
// The time-out of one request on one endpoint.
constexpr uint32_t kDefaultEtcdTimeoutMs = 1500;
// The time-out of a range over a prefix (a whole site: megabytes to encode).
constexpr uint32_t kFullReadTimeoutMs = 10000;
// Endpoints of a site at most.
constexpr size_t kMaxEtcdEndpoints = 16;
// Before a broken watch connects again (after a failure on every endpoint).
constexpr uint32_t kWatchRetryMs = 200;

struct TEtcdEndpoint {
    std::string strHost;
    std::string strPort;
    bool bTls = false;  // https: TLS with the server's certificate verified
};
// "http://HOST:PORT" or "https://HOST:PORT" -> endpoint; false with strError
// for anything else.
bool ParseEtcdUrl(const std::string& strUrl, TEtcdEndpoint& tEndpoint, std::string& strError);
// A list of URLs, "," separated on the command line. All of one scheme: a
// site reached over https is never reached in the clear.
bool ParseEtcdUrls(const std::vector<std::string>& vecUrls, std::vector<TEtcdEndpoint>& vecEndpoints,
                   std::string& strError);

// The files of TLS to etcd (PEM). No CA file: the system's trusted
// certificates. A client certificate and its key for etcd's client-cert
// authentication, both or neither; the key may not be readable by others.
struct TEtcdTlsFiles {
    std::string strCaFile;
    std::string strCertFile;
    std::string strKeyFile;
};
// A client context of TLS to etcd: TLS 1.2 and 1.3 only, the suites of the
// framing's TLS (proto/wire/TlsPolicy.h), the server's certificate checked
// against the CA and the endpoint's host name or address.
class CEtcdTls;
typedef std::shared_ptr<CEtcdTls> TEtcdTlsPtr;
// Null with strError (naming the file and the reason) when a file cannot be used.
TEtcdTlsPtr MakeEtcdTls(const TEtcdTlsFiles& tFiles, std::string& strError);
// Whether the key file may be read or written by others (strError says so).
bool EtcdKeyFileExposed(const std::string& strKeyFile, std::string& strError);

std::string Base64Encode(const std::string& strData);
// False for text that is not base64.
bool Base64Decode(const std::string& strText, std::string& strData);
// The end of the key range of every key that starts with strPrefix.
std::string PrefixEnd(const std::string& strPrefix);

struct TKeyValue {
    std::string strKey;
    std::string strValue;
    int64_t iCreateRevision = 0;
    int64_t iModRevision = 0;
    int64_t iLease = 0;
};

struct TWatchEvent {
    bool bDelete = false;
    TKeyValue tKv;
};

class CEtcdClient {
public:
    // ptrTls for https endpoints (a request to one without it fails).
    CEtcdClient(std::vector<TEtcdEndpoint> vecEndpoints, uint32_t uTimeoutMs = kDefaultEtcdTimeoutMs,
                TEtcdTlsPtr ptrTls = TEtcdTlsPtr());
    ~CEtcdClient();
    CEtcdClient(const CEtcdClient&) = delete;
    CEtcdClient& operator=(const CEtcdClient&) = delete;

    // One call of the gateway: strPath is "/v3/kv/range" and the like. False
    // with strError when no endpoint answered, or the answer was an error.
    // uTimeoutMs 0: the client's time-out.
    bool Call(const std::string& strPath, const nlohmann::json& jRequest, nlohmann::json& jAnswer,
              std::string& strError, uint32_t uTimeoutMs = 0);

    // Every key under the prefix (or the one key when bPrefix is false), and
    // the store's revision at the time.
    bool Range(const std::string& strKey, bool bPrefix, std::vector<TKeyValue>& vecKvs, int64_t& iRevision,
               std::string& strError);
    bool Put(const std::string& strKey, const std::string& strValue, int64_t iLease, std::string& strError);
    bool Delete(const std::string& strKey, bool bPrefix, std::string& strError);
    // Creates the key when no key of that name exists (one transaction).
    // *pbCreated tells which; when not created, *ptExisting is what is there.
    bool CreateIfAbsent(const std::string& strKey, const std::string& strValue, int64_t iLease, bool* pbCreated,
                        TKeyValue* ptExisting, std::string& strError);
    // Deletes the key if it is held under the lease.
    bool DeleteIfLease(const std::string& strKey, int64_t iLease, std::string& strError);
    // Deletes the key if nobody changed it since that revision.
    bool DeleteIfUnchanged(const std::string& strKey, int64_t iModRevision, std::string& strError);
    bool GrantLease(int64_t iTtlS, int64_t& iLease, std::string& strError);
    // One keep-alive; *piTtlS is 0 when the lease no longer exists.
    bool KeepAlive(int64_t iLease, int64_t* piTtlS, std::string& strError);
    bool Revoke(int64_t iLease, std::string& strError);

    // Requests that failed over to another endpoint, so far (a hint for the
    // watch to reconnect too).
    uint64_t Failovers() const { return m_uFailovers.load(); }
    size_t Endpoints() const { return m_vecEndpoints.size(); }

private:
    struct TConnection;
    bool Exchange(size_t uEndpoint, const std::string& strPath, const std::string& strBody, uint32_t uTimeoutMs,
                  unsigned& uStatus, std::string& strAnswer, std::string& strError);

    std::vector<TEtcdEndpoint> m_vecEndpoints;
    uint32_t m_uTimeoutMs;
    TEtcdTlsPtr m_ptrTls;
    std::mutex m_mtx;  // one request at a time on the connection
    std::unique_ptr<TConnection> m_ptrConn;
    size_t m_uCurrent = 0;
    std::atomic<uint64_t> m_uFailovers{0};
};

// A watch of every key under a prefix, on a thread of its own: from a
// revision on, reconnecting (to the next endpoint) after any failure and
// going on from the last revision it delivered. When etcd has compacted
// that revision away, fnReset is called instead, and the owner reads the whole
// state again and calls Restart with the revision after it.
class CEtcdWatch {
public:
    typedef std::function<void(const std::vector<TWatchEvent>&, int64_t iRevision)> TEvents;
    typedef std::function<void()> TReset;

    CEtcdWatch(std::vector<TEtcdEndpoint> vecEndpoints, std::string strPrefix, TEvents fnEvents, TReset fnReset,
               TEtcdTlsPtr ptrTls = TEtcdTlsPtr());
    ~CEtcdWatch();
    CEtcdWatch(const CEtcdWatch&) = delete;
    CEtcdWatch& operator=(const CEtcdWatch&) = delete;

    // Watches from iStartRevision on (a new connection).
    void Restart(int64_t iStartRevision);
    // Drops the connection and goes on from the last revision delivered (on
    // the next endpoint).
    void Reconnect();
    void Stop();
    bool Connected() const { return m_bConnected.load(); }

private:
    struct TState;
    void Run();

    std::vector<TEtcdEndpoint> m_vecEndpoints;
    TEtcdTlsPtr m_ptrTls;
    std::string m_strPrefix;
    TEvents m_fnEvents;
    TReset m_fnReset;
    std::shared_ptr<TState> m_ptrState;
    std::thread m_tThread;
    std::atomic<bool> m_bConnected{false};
};

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

#endif
