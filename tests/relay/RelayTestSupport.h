// What the relay's tests share: a source double that a test drives (or that
// paces a stream by itself), a blocking raw protocol client that speaks the
// transport's framing and the message head byte by byte, configuration text
// with cheap password hashes, and a server run in the test's process.
#ifndef KAVRA_TESTS_RELAY_RELAYTESTSUPPORT_H
#define KAVRA_TESTS_RELAY_RELAYTESTSUPPORT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/Config.h"
#include "relay/Proto.h"
#include "relay/Server.h"
#include "relay/source/Source.h"

namespace RelayTest {

using namespace Kavra::Relay;

// Generous bounds on waits; they never assert speed.
const int kWaitMs = 20000;

// ---- Source double ------------------------------------------------------------

// A stream for a fake source to play: a head and frame packets that it loops
// (sequence numbers and timestamps continue across loops).
struct TFakeStream {
    std::vector<uint8_t> vecHead;
    std::vector<std::vector<uint8_t>> vecPackets;
    std::vector<uint32_t> vecTags;
};
// Synthetic H.264 packets (payload bytes that no decoder reads): a key frame
// every uGop frames, each uPayload bytes; the head names the size.
TFakeStream MakeSyntheticStream(uint16_t wWidth, uint16_t wHeight, uint32_t uGop, uint32_t uPayload,
                                uint32_t uFrames);

class CFakeSource;

// What a fake source does, per label (the TSourceConfig's strLabel); a test
// sets it before the server starts the source.
struct TFakePlan {
    TFakeStream tStream;
    uint32_t uFps = 0;          // 0: the test pushes frames itself
    bool bFailStart = false;
};

// The fake sources alive, by label. Thread-safe.
class CFakeRegistry {
public:
    static CFakeRegistry& Get();
    void SetPlan(const std::string& strLabel, const TFakePlan& tPlan);
    void Clear();
    // Waits until a source with the label exists; null after the time-out.
    CFakeSource* Wait(const std::string& strLabel, int iTimeoutMs = kWaitMs);
    // How many sources with this label were made so far.
    int Created(const std::string& strLabel);
    std::unique_ptr<ISource> Make(const TSourceConfig& tConfig, ISourceSink& tSink);

    void Remove(CFakeSource* ptSource);

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::map<std::string, TFakePlan> m_mapPlans;
    std::map<std::string, CFakeSource*> m_mapLive;
    std::map<std::string, int> m_mapCreated;
};

class CFakeSource : public ISource {
public:
    CFakeSource(const TSourceConfig& tConfig, ISourceSink& tSink, const TFakePlan& tPlan);
    ~CFakeSource() override;

    bool Start(std::string& strError) override;
    void Stop() override;
    TMediaPacketPtr LastHead() const override;
    bool IsOnline() const override { return m_bOnline.load(); }
    std::map<std::string, uint64_t> Counters() const override;

    // Driven by the test (from its thread):
    void EmitHead();
    // The next packet of the stream; returns its tag.
    uint32_t EmitNext();
    // Emits until the next key frame has been emitted (that frame included).
    void EmitGop();
    void SetOnline(bool bOnline, const std::string& strReason = "test");
    // A paced source emits nothing while paused.
    void Pause(bool bPaused) { m_bPaused = bPaused; }
    uint64_t Emitted() const { return m_uEmitted.load(); }
    const TSourceConfig& Config() const { return m_tConfig; }

private:
    void Pace();

    TSourceConfig m_tConfig;
    ISourceSink& m_tSink;
    TFakePlan m_tPlan;
    mutable std::mutex m_mtx;  // one emitter at a time
    TMediaPacketPtr m_ptrHead;
    size_t m_uNext = 0;
    uint32_t m_uSequence = 0;
    uint64_t m_uTimestamp = 0;
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<uint64_t> m_uEmitted{0};
    std::thread m_tThread;
};

// ---- Raw protocol client ---------------------------------------------------------

struct TMsg {
    Wire::TFrameHeader tFrame{};
    std::vector<uint8_t> vecPayload;
    Kavra::Proto::TNetMsgHead tHead{};  // when a "MSG_" payload has one
    bool bHasHead = false;
    std::string Body() const;           // after the head, up to the first NUL
    std::string Code() const;           // the frame's code as text
};

class CRawClient {
public:
    CRawClient();
    ~CRawClient();
    bool Connect(uint16_t wPort);
    // The HELLO exchange; false when the server's HELLO did not come.
    bool Hello(uint32_t uMaxPayload = Wire::kDefaultMaxPayload);
    bool SendRaw(const void* pData, size_t uLen);
    // A "MSG_" command: head with user, password, challenge, device, sub-type.
    bool SendCommand(const char* szCode, uint32_t uParam, const std::string& strUser = "",
                     const std::string& strPassword = "", uint32_t uChallenge = 0, const std::string& strDevId = "",
                     uint8_t bySubType = 0, const std::vector<uint8_t>& vecBody = {});
    // The next frame that is not a heartbeat; false on time-out or close.
    // Sends heartbeats meanwhile, as a live client does.
    bool Read(TMsg* ptMsg, int iTimeoutMs = kWaitMs);
    // Reads until a "MSG_" message with this code (others are kept for
    // ReadData / skipped); false when none comes.
    bool ReadMessage(const char* szCode, TMsg* ptMsg, int iTimeoutMs = kWaitMs);
    // The next "DATA" frame.
    bool ReadData(TMsg* ptMsg, int iTimeoutMs = kWaitMs);
    // True when the server closes the connection within the time (what
    // arrives meanwhile is read and dropped).
    bool WaitClosed(int iTimeoutMs = kWaitMs);
    // Logs in and returns the reply (false when none came).
    bool Login(const std::string& strUser, const std::string& strPassword, TMsg* ptReply, uint32_t uChallenge = 12345);
    void SetReceiveBuffer(int iBytes);
    void Close();
    int Fd() const { return m_iFd; }

private:
    bool Fill(size_t uWant, int iTimeoutMs);
    void BeatIfDue();

    int m_iFd = -1;
    std::vector<uint8_t> m_vecIn;
    bool m_bHandshake = false;
    std::chrono::steady_clock::time_point m_tLastSent;
};

// ---- Configuration text ------------------------------------------------------------

// A password hash of the least cost (tests only), made once per password.
std::string TestHash(const std::string& strPassword);

// TOML of a source table of the fake kind with a label.
std::string FakeSourceToml(const std::string& strTable, const std::string& strLabel, uint32_t uWidth = 352,
                           uint32_t uHeight = 288);

// ---- Server in the test's process ---------------------------------------------------

class CTestRelay {
public:
    CTestRelay();
    ~CTestRelay();
    // Parses the text and starts a server on 127.0.0.1, port 0, with the fake
    // sources. False (with the reason in Error()) when either fails.
    bool Start(const std::string& strToml, bool bStatus = false);
    // The same with the real sources (the test camera, files, URLs).
    bool StartReal(const std::string& strToml, bool bStatus = false);
    bool Reload(const std::string& strToml);
    uint16_t Port() const { return m_ptrServer->Port(); }
    // With a [tls] table the TLS listener is on 127.0.0.1 too, on this port
    // (0 before: a free one; set it to restart a relay on the same port).
    void SetTlsPort(uint16_t wPort) { m_wTlsPort = wPort; }
    uint16_t TlsPort() const { return m_ptrServer->TlsPort(); }
    uint16_t StatusPort() const { return m_ptrServer->StatusPort(); }
    CServer& Server() { return *m_ptrServer; }
    const std::string& Error() const { return m_strError; }
    void Stop();

private:
    bool StartWith(const std::string& strToml, bool bStatus, TSourceFactory fnFactory);

    std::unique_ptr<CServer> m_ptrServer;
    std::string m_strError;
    uint16_t m_wTlsPort = 0;
};

// GET of a path on a loopback port; the body, or empty on failure.
std::string HttpGet(uint16_t wPort, const std::string& strPath);
// The value of one line of Prometheus text ("name{labels} value"); -1 if absent.
double Metric(const std::string& strText, const std::string& strSeries);

bool WaitFor(const std::function<bool()>& fnPred, int iTimeoutMs = kWaitMs);

}  // namespace RelayTest

#endif
