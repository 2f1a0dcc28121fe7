// SPDX-License-Identifier: Apache-2.0
// A session's account: the login, its check on a hash thread, and the device
// list the account may see. Runs on the session's strand (the check's
// password hash on a hash thread).
#include "relay/Session.h"

#include <strings.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "relay/Accounts.h"
#include "relay/DevList.h"
#include "relay/Log.h"
#include "relay/LoginGate.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

namespace {

std::string ListDigest(const std::string& strList) { return CredentialDigest("devlist", strList); }

}  // namespace

const TAccountConfig* CSession::Account(const TRelayConfig& tConfig) const
{
    return m_bLoggedIn ? tConfig.FindAccount(m_strUser) : nullptr;
}

void CSession::Verify(const std::string& strUser, const std::string& strPassword, TVerified fnDone)
{
    // The same refused account again on this connection (the SDK repeats its
    // login when the connection comes up): the same answer, without another
    // check and without counting it twice.
    const std::string strDigest = CredentialDigest(strUser, strPassword);
    if (DigestsEqual(strDigest, m_strFailedDigest)) {
        m_tHost.Metrics().auLogins[LOGIN_REFUSED]++;
        fnDone(RESULT_REFUSED);
        return;
    }
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    const TAccountConfig* ptAccount = ptrConfig->FindAccount(strUser);
    TLoginCheck tCheck;
    tCheck.strAddr = m_strAddress;
    tCheck.strUser = strUser;
    tCheck.strPassword = strPassword;
    // An unknown user costs the same check as a known one.
    tCheck.strHash = ptAccount != nullptr ? ptAccount->strPasswordHash : m_tHost.DummyHash();
    tCheck.bKnown = ptAccount != nullptr;
    PauseReading();
    auto ptrSelf = shared_from_this();
    tCheck.fnDone = [this, ptrSelf, strUser, strDigest, fnDone](const TLoginVerdict& tVerdict) {
        asio::post(m_tStrand, [this, ptrSelf, tVerdict, strUser, strDigest, fnDone] {
            if (m_eState >= STATE_CLOSING) {
                return;
            }
            OnVerdict(tVerdict, strUser, strDigest, fnDone);
        });
    };
    tCheck.fnWanted = [this, ptrSelf] { return !m_bEnding.load(); };
    m_tHost.CheckPassword(std::move(tCheck));
}

void CSession::OnVerdict(const TLoginVerdict& tVerdict, const std::string& strUser, const std::string& strDigest,
                         const TVerified& fnDone)
{
    switch (tVerdict.eResult) {
    case LOGIN_OK:
        if (const TAccountConfig* ptNow = m_tHost.Config()->FindAccount(strUser)) {
            m_strFailedDigest.clear();
            m_tHost.Metrics().auLogins[LOGIN_OK]++;
            LoggedIn(*ptNow, "");
            fnDone(RESULT_OK);
            break;
        }
        // The account went with a reload while it was checked.
        m_tHost.Metrics().auLogins[LOGIN_REFUSED]++;
        m_strFailedDigest = strDigest;
        RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused", Who().c_str(), Printable(strUser).c_str());
        fnDone(RESULT_REFUSED);
        break;
    case LOGIN_RATE_LIMITED:
        m_tHost.Metrics().auLogins[LOGIN_RATE_LIMITED]++;
        RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused: too many failed logins from %s", Who().c_str(),
                  Printable(strUser).c_str(), m_strAddress.c_str());
        fnDone(RESULT_RATE_LIMITED);
        break;
    case LOGIN_BUSY:
        m_tHost.Metrics().auLogins[LOGIN_BUSY]++;
        RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused: too many logins being checked", Who().c_str(),
                  Printable(strUser).c_str());
        fnDone(RESULT_BUSY);
        break;
    default:
        m_tHost.Metrics().auLogins[LOGIN_REFUSED]++;
        m_strFailedDigest = strDigest;
        RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused%s", Who().c_str(), Printable(strUser).c_str(),
                  tVerdict.bNowBlocked ? "; too many failures: the address is refused for a while" : "");
        fnDone(RESULT_REFUSED);
        break;
    }
    ResumeReading();
}

void CSession::LoggedIn(const TAccountConfig& tAccount, const std::string& strDigest)
{
    if (!m_bLoggedIn) {
        m_tHost.Metrics().uSessionsLoggedIn++;
        m_tHost.SessionLoggedIn(this);
    } else if (strcasecmp(tAccount.strUser.c_str(), m_strUser.c_str()) != 0) {
        // Another account on this connection: what the last one opened is not its.
        for (auto it = m_mapWatch.begin(); it != m_mapWatch.end();) {
            const uint32_t uCode = it->first;
            ++it;
            StopWatching(uCode, "another account logged in");
        }
    }
    m_bLoggedIn = true;
    m_strUser = tAccount.strUser;
    m_strAccountHash = tAccount.strPasswordHash;
    if (!strDigest.empty()) {
        m_strDigest = strDigest;
    }
}

void CSession::OnLogin(const Proto::TNetMsgHead& tHead)
{
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    const std::string strUser = Proto::HeadText(tHead.szUser, sizeof(tHead.szUser));
    const std::string strPassword = Proto::HeadText(tHead.szPassword, sizeof(tHead.szPassword));
    const uint32_t uChallenge = tHead.uChallenge;
    if (ptrConfig->eRole == ROLE_STREAM) {
        RELAY_LOG(LOG_INFO, "%s: login refused: this relay serves streams only", Who().c_str());
        Reply(Proto::kCodeLogi, 0, RESULT_WRONG_ROLE, "");
        return;
    }
    const std::string strDigest = CredentialDigest(strUser, strPassword);
    auto fnAnswer = [this, uChallenge, strDigest](EResult eResult) {
        const TRelayConfigPtr ptrNow = m_tHost.Config();
        const TAccountConfig* ptAccount = Account(*ptrNow);
        if (eResult != RESULT_OK || ptAccount == nullptr) {
            // A refusal does not answer the challenge: the answer would let
            // anybody work the key out.
            Reply(Proto::kCodeLogi, 0, eResult == RESULT_OK ? RESULT_REFUSED : eResult, "");
            return;
        }
        m_strDigest = strDigest;
        const std::string strList = CurrentDevList(*ptrNow, *ptAccount);
        RELAY_LOG(LOG_INFO, "%s: logged in", Who().c_str());
        Reply(Proto::kCodeLogi, 0, RESULT_OK, "", strList, Proto::ChallengeAnswer(uChallenge, ptrNow->uKey));
    };
    // The SDK sends its login again when the connection comes up: the same
    // account on the same connection needs no second check.
    if (m_bLoggedIn && DigestsEqual(strDigest, m_strDigest) && Account(*ptrConfig) != nullptr) {
        fnAnswer(RESULT_OK);
        return;
    }
    Verify(strUser, strPassword, fnAnswer);
}

std::string CSession::CurrentDevList(const TRelayConfig& tConfig, const TAccountConfig& tAccount)
{
    bool bCut = false;
    const std::string strList = BuildDevList(
        tConfig, tAccount,
        [this](const TDvrConfig& tDvr, bool* pbOnline) { return m_tHost.DvrOnline(tDvr, pbOnline); },
        std::min<size_t>(kMaxReplySize, m_uPeerMaxPayload) - Proto::kNetMsgHeadSize, &bCut, m_tStream.IsTls());
    if (bCut) {
        RELAY_LOG(LOG_ERROR, "%s: the device list is longer than a reply may be: cut after the last DVR that fits",
                  Who().c_str());
    }
    m_strListDigest = ListDigest(strList);
    return strList;
}

void CSession::OnDevList(const Proto::TNetMsgHead&)
{
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    const TAccountConfig* ptAccount = Account(*ptrConfig);
    if (ptAccount == nullptr || ptrConfig->eRole == ROLE_STREAM) {
        Reply(Proto::kCodeDlst, 0, ptAccount == nullptr ? RESULT_NOT_LOGGED_IN : RESULT_WRONG_ROLE, "");
        return;
    }
    Reply(Proto::kCodeDlst, 0, RESULT_OK, "", CurrentDevList(*ptrConfig, *ptAccount));
}

}  // namespace Relay
}  // namespace Kavra
