/* SPDX-License-Identifier: Apache-2.0 */
// Sound output through SDL2's audio: one device per decoder that plays.
//
// SDL2 plays on whatever the system has (PulseAudio, PipeWire, ALSA...);
// with no device at all, opening fails and the decoder goes on without sound.
#ifndef PIRLA_AUDIOOUT_H
#define PIRLA_AUDIOOUT_H

#include <stdint.h>

#include <vector>

namespace Pirla {

class CAudioOut {
public:
    CAudioOut();
    ~CAudioOut();
    CAudioOut(const CAudioOut&) = delete;
    CAudioOut& operator=(const CAudioOut&) = delete;

    // Opens a device for interleaved signed 16-bit samples. False when there
    // is no audio output.
    bool Open(int iRate, int iChannels);
    void Close();
    bool IsOpen() const { return m_uDevice != 0; }
    int Rate() const { return m_iRate; }
    int Channels() const { return m_iChannels; }

    // Queues samples at a volume of 1 to 100 (linear). At most about half a
    // second waits in the device; beyond that the queue starts over, so sound
    // stays live.
    void Play(const int16_t* psSamples, int iFrames, int iVolume);
    // Silence now: what waits is dropped and the device paused.
    void Mute();

    // Frees what SDL keeps for the calling thread (its error text), when the
    // thread used SDL. Threads that opened devices call it before they end.
    static void ReleaseThreadState();

private:
    uint32_t m_uDevice;
    int m_iRate;
    int m_iChannels;
    bool m_bPaused;
    std::vector<int16_t> m_vecScaled;
};

}  // namespace Pirla

#endif
