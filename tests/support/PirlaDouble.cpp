// SPDX-License-Identifier: Apache-2.0
#include "tests/support/PirlaDouble.h"

namespace doubles {

TPirlaDouble& TPirlaDouble::Get()
{
    static TPirlaDouble s_tDouble;
    return s_tDouble;
}

// Clears the log and puts the answers back to success. The live counts and the next id are kept:
// an output made before the reset still subtracts 1 when it is destroyed, so a zeroed count would
// end at -1.
void TPirlaDouble::Reset()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_vecCalls.clear();
    m_bReady = true;
    m_bCreator = true;
    m_bCreateFails = false;
    m_iVolumeResult = 0;
    m_iCaptureResult = 0;
}

// Each generated method takes the lock for its one member, so a test can change an answer while
// another thread is calling the player.
#define PIRLA_SETTER(name, member, type)                \
    void TPirlaDouble::name(type value)                 \
    {                                                   \
        std::lock_guard<std::mutex> tGuard(m_tMutex);   \
        member = value;                                 \
    }
PIRLA_SETTER(SetReady, m_bReady, bool)
PIRLA_SETTER(SetCreatorAvailable, m_bCreator, bool)
PIRLA_SETTER(SetCreateDecoderFails, m_bCreateFails, bool)
PIRLA_SETTER(SetVolumeResult, m_iVolumeResult, int)
PIRLA_SETTER(SetCaptureResult, m_iCaptureResult, int)

#define PIRLA_GETTER(name, member, type)                \
    type TPirlaDouble::name()                           \
    {                                                   \
        std::lock_guard<std::mutex> tGuard(m_tMutex);   \
        return member;                                  \
    }
PIRLA_GETTER(Ready, m_bReady, bool)
PIRLA_GETTER(CreatorAvailable, m_bCreator, bool)
PIRLA_GETTER(CreateDecoderFails, m_bCreateFails, bool)
PIRLA_GETTER(VolumeResult, m_iVolumeResult, int)
PIRLA_GETTER(CaptureResult, m_iCaptureResult, int)
PIRLA_GETTER(LiveOutputs, m_iLiveOutputs, int)
PIRLA_GETTER(LiveDecoders, m_iLiveDecoders, int)
PIRLA_GETTER(Calls, m_vecCalls, std::vector<TPirlaCall>)

std::vector<std::string> TPirlaDouble::Ops()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    std::vector<std::string> vecOps;
    for (const TPirlaCall& tCall : m_vecCalls) {
        vecOps.push_back(tCall.strOp);
    }
    return vecOps;
}

// Returns copies in call order, so the result stays valid while other threads go on recording.
std::vector<TPirlaCall> TPirlaDouble::CallsOf(const std::string& strOp)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    std::vector<TPirlaCall> vecCalls;
    for (const TPirlaCall& tCall : m_vecCalls) {
        if (tCall.strOp == strOp) {
            vecCalls.push_back(tCall);
        }
    }
    return vecCalls;
}

// CallsOf takes the lock. Locking here as well would deadlock, since std::mutex is not recursive.
size_t TPirlaDouble::Count(const std::string& strOp) { return CallsOf(strOp).size(); }

void TPirlaDouble::Record(const TPirlaCall& tCall)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_vecCalls.push_back(tCall);
}

// Outputs and decoders draw from one sequence that starts at 1, so an id names one object and 0 is
// free to mean "no object" in the log.
int TPirlaDouble::NewId()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_iNextId++;
}

// Takes changes, not totals: (1, 0) for a new output, (0, -1) for a destroyed decoder.
void TPirlaDouble::Live(int iOutputs, int iDecoders)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_iLiveOutputs += iOutputs;
    m_iLiveDecoders += iDecoders;
}

namespace {

TPirlaCall MakeCall(const char* szOp, int iObject, uint64_t uValue = 0, const std::string& strText = "")
{
    TPirlaCall tCall;
    tCall.strOp = szOp;
    tCall.iObject = iObject;
    tCall.uValue = uValue;
    tCall.strText = strText;
    return tCall;
}

// Copies the four bytes as they lie in memory, zero bytes included; a null tag gives an empty
// text.
std::string Tag(const uint32_t* puTag)
{
    return puTag != nullptr ? std::string(reinterpret_cast<const char*>(puTag), 4) : std::string();
}

class CVideoOutDouble final : public IVideoOut {
public:
    CVideoOutDouble() : m_iId(TPirlaDouble::Get().NewId()) {}
    ~CVideoOutDouble() {}
    PIRLA_WINDOW GetWindow() override { return m_hWnd; }
    int SetWindow(PIRLA_WINDOW hWnd) override
    {
        m_hWnd = hWnd;
        TPirlaDouble::Get().Record(MakeCall("SetWindow", m_iId, hWnd));
        return 0;
    }
    intptr_t IsReady() override { return TPirlaDouble::Get().Ready() ? 1 : 0; }
    int Id() const { return m_iId; }

private:
    const int m_iId;
    PIRLA_WINDOW m_hWnd = 0;
};

class CDecoderDouble;

class CCreatorDouble : public IDecodeCreator {
public:
    uint32_t GetStreamKind() override { return 0; }
    IDecodeVideo* CreateDecoder(int iReserved) override;
    void DestroyDecoder(IDecodeVideo** pptDecoder) override;
};

// The one creator, handed out by address and never deleted. It has no state of its own, so sharing
// it between callers is harmless.
CCreatorDouble g_tCreator;

class CDecoderDouble final : public IDecodeVideo {
public:
    CDecoderDouble() : m_iId(TPirlaDouble::Get().NewId()) {}
    ~CDecoderDouble() {}
    uint32_t GetStreamKind() override { return 0; }
    IDecodeCreator* GetCreator() override { return &g_tCreator; }
    int AttachOutput(IVideoOut* ptOut) override
    {
        // The cast holds only for outputs made by PirlaCreateVideoOut. A null output stays null
        // through it and is recorded with value 0.
        CVideoOutDouble* ptDouble = static_cast<CVideoOutDouble*>(ptOut);
        TPirlaDouble::Get().Record(MakeCall("AttachOutput", m_iId, ptDouble != nullptr ? ptDouble->Id() : 0));
        return 0;
    }
    int DetachOutput() override { return 0; }
    int Pause(int) override { return 0; }
    int GetStats(TPirlaStats*) override { return -1; }
    int InputHead(const char* szTag, const unsigned char* pbyHead, uint32_t uLen) override
    {
        // Reads exactly four bytes of the tag, so it needs no terminator but must not be shorter.
        // The length is recorded even when the head is null; vecData is then empty.
        TPirlaCall tCall = MakeCall("InputHead", m_iId, uLen, szTag != nullptr ? std::string(szTag, 4) : "");
        if (pbyHead != nullptr) {
            tCall.vecData.assign(pbyHead, pbyHead + uLen);
        }
        TPirlaDouble::Get().Record(tCall);
        return 0;
    }
    int InputData(const unsigned char*, uint32_t uLen, const uint32_t* puFrame, int) override
    {
        // Only the length and the frame tag are kept, not the data itself.
        TPirlaDouble::Get().Record(MakeCall("InputData", m_iId, uLen, Tag(puFrame)));
        return 0;
    }
    int StopDecode() override
    {
        TPirlaDouble::Get().Record(MakeCall("StopDecode", m_iId));
        return 0;
    }
    int Flush() override { return 0; }
    int GetPictureSize(int*, int*) override { return -1; }
    int SetVolume(int iVolume) override
    {
        // Recorded before the answer is fetched, so a volume call that is told to fail is in the
        // log too.
        TPirlaDouble::Get().Record(MakeCall("SetVolume", m_iId, static_cast<uint64_t>(iVolume)));
        return TPirlaDouble::Get().VolumeResult();
    }
    int GetVolume() override { return 0; }
    int CaptureImage(const char* szFileName) override
    {
        TPirlaDouble::Get().Record(MakeCall("CaptureImage", m_iId, 0, szFileName != nullptr ? szFileName : ""));
        return TPirlaDouble::Get().CaptureResult();
    }
    int Id() const { return m_iId; }

private:
    const int m_iId;
};

IDecodeVideo* CCreatorDouble::CreateDecoder(int iReserved)
{
    if (TPirlaDouble::Get().CreateDecoderFails()) {
        // A refused creation is recorded with object 0. The argument is widened with its sign, so
        // -1 is logged as 0xFFFFFFFFFFFFFFFF.
        TPirlaDouble::Get().Record(MakeCall("CreateDecoder", 0, static_cast<uint64_t>(static_cast<int64_t>(iReserved))));
        return nullptr;
    }
    CDecoderDouble* ptDecoder = new CDecoderDouble();
    TPirlaDouble::Get().Record(
        MakeCall("CreateDecoder", ptDecoder->Id(), static_cast<uint64_t>(static_cast<int64_t>(iReserved))));
    TPirlaDouble::Get().Live(0, 1);
    return ptDecoder;
}

void CCreatorDouble::DestroyDecoder(IDecodeVideo** pptDecoder)
{
    if (pptDecoder == nullptr || *pptDecoder == nullptr) {
        return;
    }
    CDecoderDouble* ptDecoder = static_cast<CDecoderDouble*>(*pptDecoder);
    // The id is read from the object, so the record has to come before the delete.
    TPirlaDouble::Get().Record(MakeCall("DestroyDecoder", ptDecoder->Id()));
    delete ptDecoder;
    *pptDecoder = nullptr;
    TPirlaDouble::Get().Live(0, -1);
}

}  // namespace
}  // namespace doubles

extern "C" int PirlaCreateVideoOut(IVideoOut** pptOut)
{
    doubles::CVideoOutDouble* ptOut = new doubles::CVideoOutDouble();
    doubles::TPirlaDouble::Get().Record(doubles::MakeCall("CreateVideoOut", ptOut->Id()));
    doubles::TPirlaDouble::Get().Live(1, 0);
    *pptOut = ptOut;
    return 0;
}

// A null output still leaves a record, with object 0, and succeeds; DestroyDecoder returns without
// a record in that case.
extern "C" int PirlaDestroyVideoOut(IVideoOut** pptOut)
{
    if (pptOut == nullptr || *pptOut == nullptr) {
        doubles::TPirlaDouble::Get().Record(doubles::MakeCall("DestroyVideoOut", 0));
        return 0;
    }
    doubles::CVideoOutDouble* ptOut = static_cast<doubles::CVideoOutDouble*>(*pptOut);
    doubles::TPirlaDouble::Get().Record(doubles::MakeCall("DestroyVideoOut", ptOut->Id()));
    delete ptOut;
    *pptOut = nullptr;
    doubles::TPirlaDouble::Get().Live(-1, 0);
    return 0;
}

// The stream kind is only recorded and does not affect the answer: the same creator comes back for
// each kind, or null when the test made it unavailable.
extern "C" IDecodeCreator* PirlaGetDecodeCreator(const uint32_t* puStreamKind, int)
{
    doubles::TPirlaDouble::Get().Record(
        doubles::MakeCall("GetDecodeCreator", 0, puStreamKind != nullptr ? *puStreamKind : 0));
    return doubles::TPirlaDouble::Get().CreatorAvailable() ? &doubles::g_tCreator : nullptr;
}
