/* SPDX-License-Identifier: Apache-2.0 */
// Test double of the player library: records every call in order, with the
// object it was made on, and lets a test decide what the player answers.
#ifndef KAVRA_TESTS_PIRLADOUBLE_H
#define KAVRA_TESTS_PIRLADOUBLE_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "companion/Pirla.h"

namespace doubles {

struct TPirlaCall {
    std::string strOp;       // "CreateVideoOut", "SetWindow", "InputData", ...
    int iObject = 0;         // id of the output or decoder the call was made on
    uint64_t uValue = 0;     // SetWindow: window; InputHead/InputData: length; SetVolume: volume
    std::string strText;     // InputHead: tag; InputData: frame tag; CaptureImage: file name
    std::vector<unsigned char> vecData;  // InputHead: the head bytes
};

class TPirlaDouble {
public:
    static TPirlaDouble& Get();
    void Reset();

    // --- settings
    void SetReady(bool bReady);
    void SetCreatorAvailable(bool bAvailable);
    void SetCreateDecoderFails(bool bFails);
    void SetVolumeResult(int iResult);
    void SetCaptureResult(int iResult);

    // --- observation
    std::vector<TPirlaCall> Calls();
    std::vector<std::string> Ops();
    std::vector<TPirlaCall> CallsOf(const std::string& strOp);
    size_t Count(const std::string& strOp);
    int LiveOutputs();
    int LiveDecoders();

    // --- used by the double's objects
    void Record(const TPirlaCall& tCall);
    bool Ready();
    bool CreatorAvailable();
    bool CreateDecoderFails();
    int VolumeResult();
    int CaptureResult();
    int NewId();
    void Live(int iOutputs, int iDecoders);

private:
    std::mutex m_tMutex;
    std::vector<TPirlaCall> m_vecCalls;
    bool m_bReady = true;
    bool m_bCreator = true;
    bool m_bCreateFails = false;
    int m_iVolumeResult = 0;
    int m_iCaptureResult = 0;
    int m_iNextId = 1;
    int m_iLiveOutputs = 0;
    int m_iLiveDecoders = 0;
};

}  // namespace doubles

#endif
