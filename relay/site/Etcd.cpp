// SPDX-License-Identifier: Apache-2.0
#include "relay/site/Etcd.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>

#include "relay/Log.h"

namespace Kavra {
namespace Relay {
namespace Site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using nlohmann::json;

// ---------------------------------------------------------------------------
// Text helpers

bool ParseEtcdUrl(const std::string& strUrl, TEtcdEndpoint& tEndpoint, std::string& strError)
{
    static const char kScheme[] = "http://";
    if (strUrl.compare(0, sizeof(kScheme) - 1, kScheme) != 0) {
        strError = "\"" + Printable(strUrl) + "\": an etcd endpoint is http://HOST:PORT";
        return false;
    }
    std::string strRest = strUrl.substr(sizeof(kScheme) - 1);
    if (!strRest.empty() && strRest.back() == '/') {
        strRest.pop_back();
    }
    std::string strHost;
    std::string strPort;
    if (!strRest.empty() && strRest[0] == '[') {
        const size_t uClose = strRest.find(']');
        if (uClose == std::string::npos || uClose + 1 >= strRest.size() || strRest[uClose + 1] != ':') {
            strError = "\"" + Printable(strUrl) + "\": an etcd endpoint is http://HOST:PORT";
            return false;
        }
        strHost = strRest.substr(1, uClose - 1);
        strPort = strRest.substr(uClose + 2);
    } else {
        const size_t uColon = strRest.rfind(':');
        if (uColon == std::string::npos) {
            strError = "\"" + Printable(strUrl) + "\": an etcd endpoint is http://HOST:PORT";
            return false;
        }
        strHost = strRest.substr(0, uColon);
        strPort = strRest.substr(uColon + 1);
    }
    bool bDigits = !strPort.empty() && strPort.size() <= 5;
    for (char c : strPort) {
        bDigits = bDigits && c >= '0' && c <= '9';
    }
    if (strHost.empty() || strHost.find('/') != std::string::npos || !bDigits || std::stoul(strPort) == 0 ||
        std::stoul(strPort) > 65535) {
        strError = "\"" + Printable(strUrl) + "\": an etcd endpoint is http://HOST:PORT";
        return false;
    }
    tEndpoint.strHost = strHost;
    tEndpoint.strPort = strPort;
    return true;
}

bool ParseEtcdUrls(const std::vector<std::string>& vecUrls, std::vector<TEtcdEndpoint>& vecEndpoints,
                   std::string& strError)
{
    vecEndpoints.clear();
    for (const std::string& strUrl : vecUrls) {
        TEtcdEndpoint tEndpoint;
        if (!ParseEtcdUrl(strUrl, tEndpoint, strError)) {
            return false;
        }
        vecEndpoints.push_back(tEndpoint);
    }
    if (vecEndpoints.empty()) {
        strError = "no etcd endpoint given";
        return false;
    }
    if (vecEndpoints.size() > kMaxEtcdEndpoints) {
        strError = "more than " + std::to_string(kMaxEtcdEndpoints) + " etcd endpoints";
        return false;
    }
    return true;
}

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-') {
        return 62;
    }
    if (c == '/' || c == '_') {
        return 63;
    }
    return -1;
}

// A 64-bit number of the gateway: a string of digits (or, leniently, a number).
int64_t JsonInt(const json& j, const char* szKey)
{
    auto it = j.find(szKey);
    if (it == j.end()) {
        return 0;
    }
    if (it->is_number_integer()) {
        return it->get<int64_t>();
    }
    if (it->is_string()) {
        const std::string& str = it->get_ref<const std::string&>();
        char* pEnd = nullptr;
        const long long i = strtoll(str.c_str(), &pEnd, 10);
        return (pEnd != nullptr && *pEnd == '\0') ? static_cast<int64_t>(i) : 0;
    }
    return 0;
}

std::string JsonString(const json& j, const char* szKey)
{
    auto it = j.find(szKey);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool ReadKv(const json& jKv, TKeyValue& tKv)
{
    if (!jKv.is_object() || !Base64Decode(JsonString(jKv, "key"), tKv.strKey) ||
        !Base64Decode(JsonString(jKv, "value"), tKv.strValue)) {
        return false;
    }
    tKv.iCreateRevision = JsonInt(jKv, "create_revision");
    tKv.iModRevision = JsonInt(jKv, "mod_revision");
    tKv.iLease = JsonInt(jKv, "lease");
    return true;
}

std::string ErrorOf(const json& j)
{
    auto it = j.find("error");
    if (it == j.end()) {
        return std::string();
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_object()) {
        const std::string strMessage = JsonString(*it, "message");
        return strMessage.empty() ? std::string("error") : strMessage;
    }
    return "error";
}

}  // namespace

std::string Base64Encode(const std::string& strData)
{
    std::string strOut;
    strOut.reserve((strData.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < strData.size(); i += 3) {
        const uint32_t u = (static_cast<uint8_t>(strData[i]) << 16) | (static_cast<uint8_t>(strData[i + 1]) << 8) |
                           static_cast<uint8_t>(strData[i + 2]);
        strOut += kB64[(u >> 18) & 63];
        strOut += kB64[(u >> 12) & 63];
        strOut += kB64[(u >> 6) & 63];
        strOut += kB64[u & 63];
    }
    if (i + 1 == strData.size()) {
        const uint32_t u = static_cast<uint8_t>(strData[i]) << 16;
        strOut += kB64[(u >> 18) & 63];
        strOut += kB64[(u >> 12) & 63];
        strOut += "==";
    } else if (i + 2 == strData.size()) {
        const uint32_t u = (static_cast<uint8_t>(strData[i]) << 16) | (static_cast<uint8_t>(strData[i + 1]) << 8);
        strOut += kB64[(u >> 18) & 63];
        strOut += kB64[(u >> 12) & 63];
        strOut += kB64[(u >> 6) & 63];
        strOut += '=';
    }
    return strOut;
}

bool Base64Decode(const std::string& strText, std::string& strData)
{
    strData.clear();
    uint32_t uBits = 0;
    int iCount = 0;
    size_t uPad = 0;
    for (char c : strText) {
        if (c == '=') {
            ++uPad;
            continue;
        }
        const int iValue = B64Value(c);
        if (iValue < 0 || uPad > 0) {
            return false;
        }
        uBits = (uBits << 6) | static_cast<uint32_t>(iValue);
        if (++iCount == 4) {
            strData += static_cast<char>((uBits >> 16) & 0xFF);
            strData += static_cast<char>((uBits >> 8) & 0xFF);
            strData += static_cast<char>(uBits & 0xFF);
            uBits = 0;
            iCount = 0;
        }
    }
    if (uPad > 2 || iCount == 1) {
        return false;
    }
    if (iCount == 2) {
        strData += static_cast<char>((uBits >> 4) & 0xFF);
    } else if (iCount == 3) {
        strData += static_cast<char>((uBits >> 10) & 0xFF);
        strData += static_cast<char>((uBits >> 2) & 0xFF);
    }
    return true;
}

std::string PrefixEnd(const std::string& strPrefix)
{
    std::string strEnd = strPrefix;
    while (!strEnd.empty()) {
        if (static_cast<uint8_t>(strEnd.back()) < 0xFF) {
            strEnd.back() = static_cast<char>(static_cast<uint8_t>(strEnd.back()) + 1);
            return strEnd;
        }
        strEnd.pop_back();
    }
    return std::string(1, '\0');  // every key
}

// ---------------------------------------------------------------------------
// Requests

struct CEtcdClient::TConnection {
    asio::io_context tIo;
    beast::tcp_stream tStream{tIo};
    beast::flat_buffer tBuffer;
    size_t uEndpoint = 0;
    bool bOpen = false;
};

CEtcdClient::CEtcdClient(std::vector<TEtcdEndpoint> vecEndpoints, uint32_t uTimeoutMs)
    : m_vecEndpoints(std::move(vecEndpoints)), m_uTimeoutMs(uTimeoutMs), m_ptrConn(new TConnection)
{
}

CEtcdClient::~CEtcdClient() = default;

bool CEtcdClient::Exchange(size_t uEndpoint, const std::string& strPath, const std::string& strBody,
                           uint32_t uTimeoutMs, unsigned& uStatus, std::string& strAnswer, std::string& strError)
{
    TConnection& c = *m_ptrConn;
    const TEtcdEndpoint& tEndpoint = m_vecEndpoints[uEndpoint];
    const auto tTimeout = std::chrono::milliseconds(uTimeoutMs);
    beast::error_code tErr;
    c.tIo.restart();
    if (!c.bOpen || c.uEndpoint != uEndpoint) {
        beast::error_code tIgnored;
        c.tStream.socket().close(tIgnored);
        c.bOpen = false;
        c.tBuffer.clear();
        asio::ip::tcp::resolver tResolver(c.tIo);
        const auto tResults = tResolver.resolve(tEndpoint.strHost, tEndpoint.strPort, tErr);
        if (tErr) {
            strError = tEndpoint.strHost + ":" + tEndpoint.strPort + ": " + tErr.message();
            return false;
        }
        c.tStream.expires_after(tTimeout);
        c.tStream.async_connect(tResults, [&tErr](const beast::error_code& tE, const asio::ip::tcp::endpoint&) {
            tErr = tE;
        });
        c.tIo.run();
        c.tIo.restart();
        if (tErr) {
            strError = tEndpoint.strHost + ":" + tEndpoint.strPort + ": " + tErr.message();
            return false;
        }
        c.tStream.socket().set_option(asio::ip::tcp::no_delay(true), tErr);
        c.bOpen = true;
        c.uEndpoint = uEndpoint;
    }
    http::request<http::string_body> tRequest{http::verb::post, strPath, 11};
    tRequest.set(http::field::host, tEndpoint.strHost + ":" + tEndpoint.strPort);
    tRequest.set(http::field::content_type, "application/json");
    tRequest.keep_alive(true);
    tRequest.body() = strBody;
    tRequest.prepare_payload();
    http::response_parser<http::string_body> tParser;
    tParser.body_limit(kMaxEtcdResponseBytes);
    c.tStream.expires_after(tTimeout);
    http::async_write(c.tStream, tRequest, [&](const beast::error_code& tE, size_t) {
        tErr = tE;
        if (!tE) {
            http::async_read(c.tStream, c.tBuffer, tParser, [&tErr](const beast::error_code& tE2, size_t) {
                tErr = tE2;
            });
        }
    });
    c.tIo.run();
    if (tErr) {
        beast::error_code tIgnored;
        c.tStream.socket().close(tIgnored);
        c.bOpen = false;
        c.tBuffer.clear();
        strError = tEndpoint.strHost + ":" + tEndpoint.strPort + ": " +
                   (tErr == beast::error::timeout ? std::string("no answer in ") + std::to_string(uTimeoutMs) + " ms"
                                                  : tErr.message());
        return false;
    }
    uStatus = tParser.get().result_int();
    if (!tParser.get().keep_alive()) {
        beast::error_code tIgnored;
        c.tStream.socket().close(tIgnored);
        c.bOpen = false;
        c.tBuffer.clear();
    }
    strAnswer = std::move(tParser.get().body());
    return true;
}

bool CEtcdClient::Call(const std::string& strPath, const json& jRequest, json& jAnswer, std::string& strError,
                       uint32_t uTimeoutMs)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    const std::string strBody = jRequest.dump();
    std::string strLast;
    for (size_t uTry = 0; uTry < m_vecEndpoints.size(); ++uTry) {
        const size_t uEndpoint = (m_uCurrent + uTry) % m_vecEndpoints.size();
        unsigned uStatus = 0;
        std::string strAnswer;
        if (!Exchange(uEndpoint, strPath, strBody, uTimeoutMs != 0 ? uTimeoutMs : m_uTimeoutMs, uStatus, strAnswer,
                      strLast)) {
            m_uFailovers++;
            continue;
        }
        jAnswer = json::parse(strAnswer, nullptr, false);
        if (jAnswer.is_discarded() || !jAnswer.is_object()) {
            strLast = "etcd answered " + strPath + " with no JSON object (HTTP " + std::to_string(uStatus) + ")";
            m_uFailovers++;
            continue;
        }
        const std::string strEtcdError = ErrorOf(jAnswer);
        // Unavailable (no leader, stopping) or a time-out inside etcd: another
        // member may do better. Anything else is the answer.
        if (uStatus >= 500 && uStatus != 501) {
            strLast = strEtcdError.empty() ? "HTTP " + std::to_string(uStatus) : strEtcdError;
            m_uFailovers++;
            continue;
        }
        m_uCurrent = uEndpoint;
        if (!strEtcdError.empty() || uStatus != 200) {
            strError = strEtcdError.empty() ? "HTTP " + std::to_string(uStatus) : strEtcdError;
            return false;
        }
        return true;
    }
    m_uCurrent = (m_uCurrent + 1) % m_vecEndpoints.size();
    strError = "etcd unreachable: " + strLast;
    return false;
}

bool CEtcdClient::Range(const std::string& strKey, bool bPrefix, std::vector<TKeyValue>& vecKvs, int64_t& iRevision,
                        std::string& strError)
{
    json jRequest = {{"key", Base64Encode(strKey)}};
    if (bPrefix) {
        jRequest["range_end"] = Base64Encode(PrefixEnd(strKey));
    }
    json jAnswer;
    if (!Call("/v3/kv/range", jRequest, jAnswer, strError, bPrefix ? std::max(m_uTimeoutMs, kFullReadTimeoutMs) : 0)) {
        return false;
    }
    vecKvs.clear();
    iRevision = JsonInt(jAnswer.value("header", json::object()), "revision");
    auto it = jAnswer.find("kvs");
    if (it != jAnswer.end() && it->is_array()) {
        for (const json& jKv : *it) {
            TKeyValue tKv;
            if (ReadKv(jKv, tKv)) {
                vecKvs.push_back(std::move(tKv));
            }
        }
    }
    return true;
}

bool CEtcdClient::Put(const std::string& strKey, const std::string& strValue, int64_t iLease, std::string& strError)
{
    json jRequest = {{"key", Base64Encode(strKey)}, {"value", Base64Encode(strValue)}};
    if (iLease != 0) {
        jRequest["lease"] = std::to_string(iLease);
    }
    json jAnswer;
    return Call("/v3/kv/put", jRequest, jAnswer, strError);
}

bool CEtcdClient::Delete(const std::string& strKey, bool bPrefix, std::string& strError)
{
    json jRequest = {{"key", Base64Encode(strKey)}};
    if (bPrefix) {
        jRequest["range_end"] = Base64Encode(PrefixEnd(strKey));
    }
    json jAnswer;
    return Call("/v3/kv/deleterange", jRequest, jAnswer, strError);
}

bool CEtcdClient::CreateIfAbsent(const std::string& strKey, const std::string& strValue, int64_t iLease,
                                 bool* pbCreated, TKeyValue* ptExisting, std::string& strError)
{
    const std::string strKey64 = Base64Encode(strKey);
    json jPut = {{"key", strKey64}, {"value", Base64Encode(strValue)}};
    if (iLease != 0) {
        jPut["lease"] = std::to_string(iLease);
    }
    const json jRequest = {
        {"compare", json::array({{{"key", strKey64}, {"target", "CREATE"}, {"create_revision", "0"}}})},
        {"success", json::array({{{"request_put", jPut}}})},
        {"failure", json::array({{{"request_range", {{"key", strKey64}}}}})}};
    json jAnswer;
    if (!Call("/v3/kv/txn", jRequest, jAnswer, strError)) {
        return false;
    }
    *pbCreated = jAnswer.value("succeeded", false);
    if (!*pbCreated && ptExisting != nullptr) {
        *ptExisting = TKeyValue();
        const json& jResponses = jAnswer.value("responses", json::array());
        if (jResponses.is_array() && !jResponses.empty()) {
            const json jRange = jResponses[0].value("response_range", json::object());
            const json jKvs = jRange.value("kvs", json::array());
            if (jKvs.is_array() && !jKvs.empty()) {
                ReadKv(jKvs[0], *ptExisting);
            }
        }
    }
    return true;
}

bool CEtcdClient::DeleteIfLease(const std::string& strKey, int64_t iLease, std::string& strError)
{
    const std::string strKey64 = Base64Encode(strKey);
    const json jRequest = {
        {"compare", json::array({{{"key", strKey64}, {"target", "LEASE"}, {"lease", std::to_string(iLease)}}})},
        {"success", json::array({{{"request_delete_range", {{"key", strKey64}}}}})}};
    json jAnswer;
    return Call("/v3/kv/txn", jRequest, jAnswer, strError);
}

bool CEtcdClient::DeleteIfUnchanged(const std::string& strKey, int64_t iModRevision, std::string& strError)
{
    const std::string strKey64 = Base64Encode(strKey);
    const json jRequest = {
        {"compare",
         json::array({{{"key", strKey64}, {"target", "MOD"}, {"mod_revision", std::to_string(iModRevision)}}})},
        {"success", json::array({{{"request_delete_range", {{"key", strKey64}}}}})}};
    json jAnswer;
    return Call("/v3/kv/txn", jRequest, jAnswer, strError);
}

bool CEtcdClient::GrantLease(int64_t iTtlS, int64_t& iLease, std::string& strError)
{
    json jAnswer;
    if (!Call("/v3/lease/grant", json{{"TTL", std::to_string(iTtlS)}}, jAnswer, strError)) {
        return false;
    }
    iLease = JsonInt(jAnswer, "ID");
    if (iLease == 0) {
        strError = "etcd granted no lease";
        return false;
    }
    return true;
}

bool CEtcdClient::KeepAlive(int64_t iLease, int64_t* piTtlS, std::string& strError)
{
    json jAnswer;
    if (!Call("/v3/lease/keepalive", json{{"ID", std::to_string(iLease)}}, jAnswer, strError)) {
        return false;
    }
    // A stream of answers; this request sent one.
    const json jResult = jAnswer.value("result", json::object());
    *piTtlS = JsonInt(jResult, "TTL");
    return true;
}

bool CEtcdClient::Revoke(int64_t iLease, std::string& strError)
{
    json jAnswer;
    return Call("/v3/lease/revoke", json{{"ID", std::to_string(iLease)}}, jAnswer, strError);
}

// ---------------------------------------------------------------------------
// Watch

struct CEtcdWatch::TState {
    std::mutex mtx;
    std::condition_variable cv;
    bool bStop = false;
    int64_t iNextRevision = 0;  // 0: not started (or waiting for the owner's reset)
    uint64_t uGeneration = 0;   // Restart/Reconnect: drop the connection
    asio::io_context* ptIo = nullptr;
    beast::tcp_stream* ptStream = nullptr;
};

CEtcdWatch::CEtcdWatch(std::vector<TEtcdEndpoint> vecEndpoints, std::string strPrefix, TEvents fnEvents,
                       TReset fnReset)
    : m_vecEndpoints(std::move(vecEndpoints)),
      m_strPrefix(std::move(strPrefix)),
      m_fnEvents(std::move(fnEvents)),
      m_fnReset(std::move(fnReset)),
      m_ptrState(std::make_shared<TState>())
{
    m_tThread = std::thread([this] { Run(); });
}

CEtcdWatch::~CEtcdWatch() { Stop(); }

namespace {

// Closes the connection of the running attempt from another thread.
void Interrupt(std::unique_lock<std::mutex>&, asio::io_context* ptIo, beast::tcp_stream* ptStream)
{
    if (ptIo != nullptr && ptStream != nullptr) {
        asio::post(*ptIo, [ptStream] {
            beast::error_code tIgnored;
            ptStream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, tIgnored);
            ptStream->socket().close(tIgnored);
        });
    }
}

}  // namespace

void CEtcdWatch::Restart(int64_t iStartRevision)
{
    std::unique_lock<std::mutex> tLock(m_ptrState->mtx);
    m_ptrState->iNextRevision = iStartRevision;
    m_ptrState->uGeneration++;
    Interrupt(tLock, m_ptrState->ptIo, m_ptrState->ptStream);
    m_ptrState->cv.notify_all();
}

void CEtcdWatch::Reconnect()
{
    std::unique_lock<std::mutex> tLock(m_ptrState->mtx);
    m_ptrState->uGeneration++;
    Interrupt(tLock, m_ptrState->ptIo, m_ptrState->ptStream);
    m_ptrState->cv.notify_all();
}

void CEtcdWatch::Stop()
{
    {
        std::unique_lock<std::mutex> tLock(m_ptrState->mtx);
        m_ptrState->bStop = true;
        Interrupt(tLock, m_ptrState->ptIo, m_ptrState->ptStream);
        m_ptrState->cv.notify_all();
    }
    if (m_tThread.joinable()) {
        m_tThread.join();
    }
}

void CEtcdWatch::Run()
{
    TState& s = *m_ptrState;
    size_t uEndpoint = 0;
    for (;;) {
        int64_t iRevision;
        uint64_t uGeneration;
        {
            std::unique_lock<std::mutex> tLock(s.mtx);
            s.cv.wait(tLock, [&s] { return s.bStop || s.iNextRevision != 0; });
            if (s.bStop) {
                return;
            }
            iRevision = s.iNextRevision;
            uGeneration = s.uGeneration;
        }
        const TEtcdEndpoint& tEndpoint = m_vecEndpoints[uEndpoint % m_vecEndpoints.size()];
        asio::io_context tIo;
        beast::tcp_stream tStream(tIo);
        {
            std::lock_guard<std::mutex> tLock(s.mtx);
            if (s.bStop || s.uGeneration != uGeneration) {
                continue;
            }
            s.ptIo = &tIo;
            s.ptStream = &tStream;
        }
        bool bCompacted = false;
        std::string strWhy;
        beast::error_code tErr;
        asio::ip::tcp::resolver tResolver(tIo);
        const auto tResults = tResolver.resolve(tEndpoint.strHost, tEndpoint.strPort, tErr);
        http::request<http::string_body> tRequest{http::verb::post, "/v3/watch", 11};
        http::response_parser<http::string_body> tParser;
        beast::flat_buffer tBuffer;
        std::string strLine;
        int64_t iDelivered = iRevision - 1;
        if (!tErr) {
            json jCreate = {{"key", Base64Encode(m_strPrefix)},
                            {"range_end", Base64Encode(PrefixEnd(m_strPrefix))},
                            {"start_revision", std::to_string(iRevision)}};
            tRequest.set(http::field::host, tEndpoint.strHost + ":" + tEndpoint.strPort);
            tRequest.set(http::field::content_type, "application/json");
            tRequest.body() = json{{"create_request", jCreate}}.dump();
            tRequest.prepare_payload();
            tParser.body_limit(boost::none);
            auto fnChunk = [&](std::uint64_t, beast::string_view tBody, beast::error_code& tCbErr) -> size_t {
                strLine.append(tBody.data(), tBody.size());
                size_t uNl;
                while ((uNl = strLine.find('\n')) != std::string::npos) {
                    const json jMsg = json::parse(strLine.substr(0, uNl), nullptr, false);
                    strLine.erase(0, uNl + 1);
                    if (jMsg.is_discarded() || !jMsg.is_object()) {
                        continue;
                    }
                    const std::string strError = ErrorOf(jMsg);
                    if (!strError.empty()) {
                        strWhy = strError;
                        tCbErr = asio::error::connection_aborted;
                        return tBody.size();
                    }
                    const json jResult = jMsg.value("result", json::object());
                    if (JsonInt(jResult, "compact_revision") > 0) {
                        bCompacted = true;
                        tCbErr = asio::error::connection_aborted;
                        return tBody.size();
                    }
                    if (jResult.value("canceled", false)) {
                        strWhy = "canceled by etcd";
                        tCbErr = asio::error::connection_aborted;
                        return tBody.size();
                    }
                    m_bConnected = true;
                    const int64_t iHeaderRev = JsonInt(jResult.value("header", json::object()), "revision");
                    std::vector<TWatchEvent> vecEvents;
                    int64_t iMax = 0;
                    const json jEvents = jResult.value("events", json::array());
                    for (const json& jEvent : jEvents) {
                        TWatchEvent tEvent;
                        tEvent.bDelete = JsonString(jEvent, "type") == "DELETE";
                        if (ReadKv(jEvent.value("kv", json::object()), tEvent.tKv)) {
                            iMax = std::max(iMax, tEvent.tKv.iModRevision);
                            vecEvents.push_back(std::move(tEvent));
                        }
                    }
                    if (!vecEvents.empty()) {
                        iDelivered = std::max(iDelivered, iMax);
                        m_fnEvents(vecEvents, iMax);
                    } else if (iHeaderRev > 0 && jEvents.empty() && !jResult.value("created", false)) {
                        // A progress notice: nothing under the prefix changed up to it.
                        iDelivered = std::max(iDelivered, iHeaderRev);
                    }
                }
                if (strLine.size() > kMaxWatchMessageBytes) {
                    strWhy = "a watch message longer than " + std::to_string(kMaxWatchMessageBytes) + " bytes";
                    tCbErr = asio::error::message_size;
                }
                return tBody.size();
            };
            tParser.on_chunk_body(fnChunk);
            tStream.expires_after(std::chrono::milliseconds(kDefaultEtcdTimeoutMs));
            tStream.async_connect(tResults, [&](const beast::error_code& tE, const asio::ip::tcp::endpoint&) {
                if (tE) {
                    tErr = tE;
                    return;
                }
                http::async_write(tStream, tRequest, [&](const beast::error_code& tE2, size_t) {
                    if (tE2) {
                        tErr = tE2;
                        return;
                    }
                    http::async_read_header(tStream, tBuffer, tParser, [&](const beast::error_code& tE3, size_t) {
                        if (tE3) {
                            tErr = tE3;
                            return;
                        }
                        if (tParser.get().result_int() != 200) {
                            strWhy = "HTTP " + std::to_string(tParser.get().result_int());
                            return;
                        }
                        tStream.expires_never();
                        http::async_read(tStream, tBuffer, tParser,
                                         [&](const beast::error_code& tE4, size_t) { tErr = tE4; });
                    });
                });
            });
            tIo.run();
        }
        m_bConnected = false;
        bool bStop;
        bool bOwnerAsked;
        {
            std::lock_guard<std::mutex> tLock(s.mtx);
            s.ptIo = nullptr;
            s.ptStream = nullptr;
            bStop = s.bStop;
            bOwnerAsked = s.uGeneration != uGeneration;
            if (!bOwnerAsked) {
                s.iNextRevision = bCompacted ? 0 : iDelivered + 1;
            }
        }
        if (bStop) {
            return;
        }
        if (bCompacted) {
            RELAY_LOG(LOG_WARN, "site: the watch's revision %lld was compacted away: reading the whole state again",
                      static_cast<long long>(iRevision));
            m_fnReset();
            continue;
        }
        ++uEndpoint;
        if (!bOwnerAsked) {
            RELAY_LOG(LOG_DEBUG, "site: watch on %s:%s ended (%s): connecting again", tEndpoint.strHost.c_str(),
                      tEndpoint.strPort.c_str(), strWhy.empty() ? tErr.message().c_str() : strWhy.c_str());
            std::unique_lock<std::mutex> tLock(s.mtx);
            s.cv.wait_for(tLock, std::chrono::milliseconds(kWatchRetryMs),
                          [&s, uGeneration] { return s.bStop || s.uGeneration != uGeneration; });
        }
    }
}

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra
