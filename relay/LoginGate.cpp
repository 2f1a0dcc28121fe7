// SPDX-License-Identifier: Apache-2.0
#include "relay/LoginGate.h"

#include <sodium.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/Limits.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

namespace {

std::string RecentKey(const std::string& strAddr, const std::string& strUser)
{
    std::string strKey = strAddr;
    strKey += '\n';
    for (char c : strUser) {
        strKey += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return strKey;
}

void Wipe(std::string& str)
{
    if (!str.empty()) {
        sodium_memzero(&str[0], str.size());
    }
    str.clear();
}

}  // namespace

CLoginGate::CLoginGate(asio::io_context& tIo, CLoginLimiter& tLimiter, TMetrics& tMetrics, TVerifier fnVerify)
    : m_tIo(tIo),
      m_tLimiter(tLimiter),
      m_tMetrics(tMetrics),
      m_fnVerify(std::move(fnVerify)),
      m_uMaxQueued(kDefaultMaxPendingLogins),
      m_vecSamples(kRefusalFloorSamples, std::chrono::microseconds(0))
{
}

CLoginGate::~CLoginGate() { Stop(); }

void CLoginGate::Start(unsigned uThreads)
{
    if (uThreads == 0) {
        uThreads = std::min(kMaxHashThreads, std::max(1u, std::thread::hardware_concurrency()));
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bStopping = false;
    }
    for (unsigned i = 0; i < uThreads; ++i) {
        m_vecThreads.emplace_back([this] { Run(); });
    }
}

void CLoginGate::Stop()
{
    std::vector<TWaiting> vecLeft;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bStopping = true;
        TWaiting tNext;
        while (PopNext(tNext, true, vecLeft)) {
            vecLeft.push_back(std::move(tNext));
        }
    }
    m_cv.notify_all();
    for (TWaiting& tLeft : vecLeft) {
        Refuse(tLeft.tCheck, LOGIN_BUSY);
    }
    for (std::thread& tThread : m_vecThreads) {
        tThread.join();
    }
    m_vecThreads.clear();
}

void CLoginGate::SetMaxQueued(uint32_t uMax)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_uMaxQueued = std::max(1u, uMax);
}

void CLoginGate::Calibrate(const std::string& strHash)
{
    const auto t0 = TClock::now();
    (void)m_fnVerify(strHash, "calibration");
    const auto tTook = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - t0);
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_tCalibrated = tTook;
    std::fill(m_vecSamples.begin(), m_vecSamples.end(), std::chrono::microseconds(0));
}

std::string CLoginGate::ShareGroup(const std::string& strAddr)
{
    boost::system::error_code tErr;
    asio::ip::address tAddr = asio::ip::make_address(strAddr, tErr);
    if (tErr) {
        return strAddr;
    }
    if (tAddr.is_v6() && tAddr.to_v6().is_v4_mapped()) {
        tAddr = asio::ip::make_address_v4(asio::ip::v4_mapped, tAddr.to_v6());
    }
    if (tAddr.is_v4()) {
        asio::ip::address_v4::bytes_type aby = tAddr.to_v4().to_bytes();
        const unsigned uBits = kLoginShareV4Prefix;
        for (size_t i = 0; i < aby.size(); ++i) {
            const unsigned uKeep = uBits > i * 8 ? std::min(8u, uBits - static_cast<unsigned>(i * 8)) : 0u;
            aby[i] = static_cast<unsigned char>(aby[i] & static_cast<unsigned char>(0xFF00u >> uKeep));
        }
        return "v4:" + asio::ip::address_v4(aby).to_string() + "/" + std::to_string(uBits);
    }
    asio::ip::address_v6::bytes_type aby = tAddr.to_v6().to_bytes();
    const unsigned uBits = kLoginShareV6Prefix;
    for (size_t i = 0; i < aby.size(); ++i) {
        const unsigned uKeep = uBits > i * 8 ? std::min(8u, uBits - static_cast<unsigned>(i * 8)) : 0u;
        aby[i] = static_cast<unsigned char>(aby[i] & static_cast<unsigned char>(0xFF00u >> uKeep));
    }
    return "v6:" + asio::ip::address_v6(aby).to_string() + "/" + std::to_string(uBits);
}

void CLoginGate::Submit(TLoginCheck tCheck)
{
    const auto tNow = TClock::now();
    if (m_tLimiter.IsBlocked(tCheck.strAddr, tNow)) {
        Refuse(tCheck, LOGIN_RATE_LIMITED);
        return;
    }
    TWaiting tNew;
    tNew.bRecent = RecentLogin(tCheck.strAddr, tCheck.strUser, tNow);
    tNew.tCheck = std::move(tCheck);
    bool bTaken = true;
    TWaiting tOut;  // a check pushed out, or the new one refused
    bool bPushed = false;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        const std::string strGroup = ShareGroup(tNew.tCheck.strAddr);
        if (m_bStopping) {
            bTaken = false;
        } else if (m_uQueued >= m_uMaxQueued) {
            // Full: the group with the most waiting gives up its newest.
            auto itLargest = m_mapGroups.end();
            for (auto it = m_mapGroups.begin(); it != m_mapGroups.end(); ++it) {
                if (itLargest == m_mapGroups.end() || it->second.uCount > itLargest->second.uCount) {
                    itLargest = it;
                }
            }
            const auto itOwn = m_mapGroups.find(strGroup);
            const size_t uOwn = itOwn != m_mapGroups.end() ? itOwn->second.uCount : 0;
            if (itLargest == m_mapGroups.end() || (!tNew.bRecent && uOwn + 1 > itLargest->second.uCount)) {
                bTaken = false;
            } else {
                TGroup& tGroup = itLargest->second;
                // Its address with the most waiting loses its newest check.
                auto itAddr = tGroup.mapByAddr.begin();
                for (auto it = tGroup.mapByAddr.begin(); it != tGroup.mapByAddr.end(); ++it) {
                    if (it->second.size() > itAddr->second.size()) {
                        itAddr = it;
                    }
                }
                tOut = std::move(itAddr->second.back());
                itAddr->second.pop_back();
                bPushed = true;
                if (itAddr->second.empty()) {
                    tGroup.lstTurn.remove(itAddr->first);
                    tGroup.mapByAddr.erase(itAddr);
                }
                if (--tGroup.uCount == 0) {
                    m_lstGroupTurn.remove(itLargest->first);
                    m_mapGroups.erase(itLargest);
                }
                --m_uQueued;
            }
        }
        if (bTaken) {
            ++m_uQueued;
            if (tNew.bRecent) {
                m_deqRecent.push_back(std::move(tNew));
            } else {
                TGroup& tGroup = m_mapGroups[strGroup];
                if (tGroup.uCount++ == 0) {
                    m_lstGroupTurn.push_back(strGroup);
                }
                std::deque<TWaiting>& deqAddr = tGroup.mapByAddr[tNew.tCheck.strAddr];
                if (deqAddr.empty()) {
                    tGroup.lstTurn.push_back(tNew.tCheck.strAddr);
                }
                deqAddr.push_back(std::move(tNew));
            }
        }
    }
    if (bTaken) {
        m_cv.notify_one();
    }
    if (bPushed) {
        m_tMetrics.uLoginsPushedOut++;
        Refuse(tOut.tCheck, LOGIN_BUSY);
    }
    if (!bTaken) {
        Refuse(tNew.tCheck, LOGIN_BUSY);
    }
}

bool CLoginGate::PopNext(TWaiting& tOut, bool bAny, std::vector<TWaiting>& vecBlocked)
{
    // An address that is blocked now loses what waits, and a client that
    // has gone its check; an address whose failures and running checks fill
    // its limit is passed over until one ends.
    auto fnBlocked = [this, bAny](TWaiting& tEntry) {
        if (bAny) {
            return false;
        }
        if (tEntry.tCheck.fnWanted && !tEntry.tCheck.fnWanted()) {
            tEntry.eDropped = LOGIN_BUSY;
            ++m_uAbandoned;
            return true;
        }
        return m_tLimiter.IsBlocked(tEntry.tCheck.strAddr);
    };
    for (auto it = m_deqRecent.begin(); it != m_deqRecent.end();) {
        if (fnBlocked(*it)) {
            vecBlocked.push_back(std::move(*it));
            it = m_deqRecent.erase(it);
            --m_uQueued;
        } else if ((bAny || m_tLimiter.Begin(it->tCheck.strAddr))) {
            tOut = std::move(*it);
            m_deqRecent.erase(it);
            --m_uQueued;
            return true;
        } else {
            ++it;
        }
    }
    // The groups in turn, in each its addresses in turn; the one taken goes
    // to the back of both turns.
    for (size_t uGroups = m_lstGroupTurn.size(); uGroups > 0; --uGroups) {
        const std::string strGroup = m_lstGroupTurn.front();
        m_lstGroupTurn.pop_front();
        TGroup& tGroup = m_mapGroups[strGroup];
        bool bTaken = false;
        for (size_t uAddrs = tGroup.lstTurn.size(); uAddrs > 0 && !bTaken; --uAddrs) {
            const std::string strAddr = tGroup.lstTurn.front();
            tGroup.lstTurn.pop_front();
            std::deque<TWaiting>& deqAddr = tGroup.mapByAddr[strAddr];
            while (!deqAddr.empty() && fnBlocked(deqAddr.front())) {
                vecBlocked.push_back(std::move(deqAddr.front()));
                deqAddr.pop_front();
                --tGroup.uCount;
                --m_uQueued;
            }
            if (!deqAddr.empty() && (bAny || m_tLimiter.Begin(deqAddr.front().tCheck.strAddr))) {
                tOut = std::move(deqAddr.front());
                deqAddr.pop_front();
                --tGroup.uCount;
                --m_uQueued;
                bTaken = true;
            }
            if (deqAddr.empty()) {
                tGroup.mapByAddr.erase(strAddr);
            } else {
                tGroup.lstTurn.push_back(strAddr);
            }
        }
        if (tGroup.uCount == 0) {
            m_mapGroups.erase(strGroup);
        } else {
            m_lstGroupTurn.push_back(strGroup);
        }
        if (bTaken) {
            return true;
        }
    }
    return false;
}

void CLoginGate::Run()
{
    for (;;) {
        TWaiting tNext;
        std::vector<TWaiting> vecBlocked;
        std::chrono::microseconds tFloor;
        bool bGot = false;
        {
            std::unique_lock<std::mutex> tLock(m_mtx);
            for (;;) {
                bGot = PopNext(tNext, false, vecBlocked);
                if (bGot || m_bStopping || !vecBlocked.empty()) {
                    break;
                }
                // Nothing may run: wait for a new check or one that ends.
                m_cv.wait(tLock);
            }
            if (bGot) {
                ++m_uRunning;
            }
        }
        for (TWaiting& tBlocked : vecBlocked) {
            Refuse(tBlocked.tCheck, tBlocked.eDropped);
        }
        if (!bGot) {
            std::lock_guard<std::mutex> tLock(m_mtx);
            if (m_bStopping && vecBlocked.empty()) {
                return;
            }
            continue;
        }
        TLoginCheck& tCheck = tNext.tCheck;
        const auto t0 = TClock::now();
        const bool bMatch = m_fnVerify(tCheck.strHash, tCheck.strPassword) && tCheck.bKnown;
        const auto tTook = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - t0);
        Wipe(tCheck.strPassword);
        TLoginVerdict tVerdict;
        tVerdict.eResult = bMatch ? LOGIN_OK : LOGIN_REFUSED;
        tVerdict.bNowBlocked = m_tLimiter.End(tCheck.strAddr, !bMatch);
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            --m_uRunning;
            AddSample(tTook);
            tFloor = std::max(m_tCalibrated, *std::max_element(m_vecSamples.begin(), m_vecSamples.end()));
        }
        m_cv.notify_all();  // the address may have room again (or be blocked now)
        if (bMatch) {
            NoteLogin(tCheck.strAddr, tCheck.strUser, TClock::now());
        }
        Answer(tCheck, tVerdict, bMatch ? std::chrono::microseconds(0) : tFloor - tTook);
    }
}

void CLoginGate::AddSample(std::chrono::microseconds tTook)
{
    m_vecSamples[m_uNextSample] = tTook;
    m_uNextSample = (m_uNextSample + 1) % m_vecSamples.size();
}

void CLoginGate::Answer(TLoginCheck& tCheck, const TLoginVerdict& tVerdict, std::chrono::microseconds tDelay)
{
    auto fnDone = std::move(tCheck.fnDone);
    if (!fnDone) {
        return;
    }
    if (tDelay <= std::chrono::microseconds(0)) {
        asio::post(m_tIo, [fnDone, tVerdict] { fnDone(tVerdict); });
        return;
    }
    auto ptrTimer = std::make_shared<asio::steady_timer>(m_tIo, tDelay);
    ptrTimer->async_wait([ptrTimer, fnDone, tVerdict](const boost::system::error_code&) { fnDone(tVerdict); });
}

void CLoginGate::Refuse(TLoginCheck& tCheck, ELoginResult eResult)
{
    Wipe(tCheck.strPassword);
    TLoginVerdict tVerdict;
    tVerdict.eResult = eResult;
    Answer(tCheck, tVerdict, std::chrono::microseconds(0));
}

size_t CLoginGate::Queued()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_uQueued;
}

uint64_t CLoginGate::Abandoned()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_uAbandoned;
}

size_t CLoginGate::Running()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_uRunning;
}

std::chrono::microseconds CLoginGate::RefusalFloor()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return std::max(m_tCalibrated, *std::max_element(m_vecSamples.begin(), m_vecSamples.end()));
}

bool CLoginGate::RecentLogin(const std::string& strAddr, const std::string& strUser, TClock::time_point tNow)
{
    std::lock_guard<std::mutex> tLock(m_mtxRecent);
    auto it = m_mapRecent.find(RecentKey(strAddr, strUser));
    return it != m_mapRecent.end() && tNow - it->second->second < std::chrono::seconds(kRecentLoginS);
}

void CLoginGate::NoteLogin(const std::string& strAddr, const std::string& strUser, TClock::time_point tNow)
{
    const std::string strKey = RecentKey(strAddr, strUser);
    std::lock_guard<std::mutex> tLock(m_mtxRecent);
    auto it = m_mapRecent.find(strKey);
    if (it != m_mapRecent.end()) {
        m_lstRecent.erase(it->second);
        m_mapRecent.erase(it);
    } else if (m_mapRecent.size() >= kMaxRecentLogins) {
        m_mapRecent.erase(m_lstRecent.front().first);
        m_lstRecent.pop_front();
    }
    m_lstRecent.emplace_back(strKey, tNow);
    m_mapRecent[strKey] = std::prev(m_lstRecent.end());
}

}  // namespace Relay
}  // namespace Kavra
