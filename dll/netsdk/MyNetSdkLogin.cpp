// SPDX-License-Identifier: Apache-2.0
// Login and logout.
#include "dll/netsdk/MyNetSdk.h"

#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "dll/netsdk/TlsSetting.h"
#include "dll/netsdk/Trace.h"

#define TRACE_ERROR(...) KAVRA_TRACE_ERROR("MyNetSdkLogin.cpp", __VA_ARGS__)

using Corvel::Thread::TWriteGuard;

int32_t CNetSdk::LoginServer(const char* szAddr, unsigned short wPort, const char* szUser, const char* szPassword)
{
    // Every connection of the login (its own and each stream's) takes the
    // TLS mode in force now.
    const TTlsSetting tTls = GetTlsSetting();
    int iConnectFlags = 0;
    if (tTls.iMode == TLS_MODE_REQUIRED) {
        const int iTrust = ptTervo->SetTlsTrust(tTls.bHasCaFile ? tTls.strCaFile.c_str() : nullptr);
        if (iTrust != 0) {
            TRACE_ERROR("KAVRA_Login: TLS is required and the transport cannot verify servers (%d)", iTrust);
            return 0;
        }
        iConnectFlags = TERVO_CONNECT_TLS;
    }
    const NET_HANDLE hNet = ptTervo->Connect(szAddr != nullptr ? szAddr : "", wPort, iConnectFlags);
    if (hNet == INVALID_NET_HANDLE) {
        return 0;
    }
    CNetCmdPtr ptrNetCmd = FindLogin(hNet);
    if (!ptrNetCmd) {
        ptrNetCmd = CreateRelayNetCmd();
        ptrNetCmd->Attach(ptTervo, hNet, iConnectFlags);
        m_mapNetCmd[hNet] = ptrNetCmd;
    }
    ptrNetCmd->SetAccount(szUser != nullptr ? szUser : "", szPassword != nullptr ? szPassword : "");
    ForgetDevListRequest(hNet);
    ptrNetCmd->Login();
    return static_cast<int32_t>(hNet);
}

int32_t CNetSdk::LogoutServer(int32_t lLoginID)
{
    const uint32_t uHandle = static_cast<uint32_t>(lLoginID);
    auto itLogin = m_mapNetCmd.find(uHandle);
    if (itLogin != m_mapNetCmd.end()) {
        CNetCmdPtr ptrNetCmd = itLogin->second;
        m_mapNetCmd.erase(itLogin);
        ptrNetCmd->Disconnect();
    }
    ForgetDevListRequest(uHandle);
    m_mapBusyLogin.erase(uHandle);
    {
        TWriterTurn tTurn(*this);
        TWriteGuard tGuard(m_tRWLock, false);
        for (auto it = m_mapChannel.begin(); it != m_mapChannel.end();) {
            if (static_cast<uint32_t>(it->first >> 32) == uHandle) {
                it = m_mapChannel.erase(it);
            } else {
                ++it;
            }
        }
        m_mapChannelCount.erase(uHandle);
        for (auto it = m_mapPlaying.begin(); it != m_mapPlaying.end();) {
            if (static_cast<uint32_t>(it->first >> 32) == uHandle) {
                UnindexStream(it->second);
                it = m_mapPlaying.erase(it);
            } else {
                ++it;
            }
        }
    }
    return 1;
}
