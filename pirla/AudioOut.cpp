// SPDX-License-Identifier: Apache-2.0
#include "pirla/AudioOut.h"

#include <mutex>
#include <new>

#include <SDL.h>

namespace Pirla {

namespace {

// SDL's initialisation and device calls are not safe from several threads at
// once: every decoder's output goes through this lock for them.
std::mutex& SdlLock()
{
    static std::mutex* s_ptLock = new std::mutex;  // never destroyed: devices may close late
    return *s_ptLock;
}

// Whether this thread called into SDL.
thread_local bool t_bUsedSdl = false;

}  // namespace

void CAudioOut::ReleaseThreadState()
{
    if (t_bUsedSdl) {
        SDL_TLSCleanup();
        t_bUsedSdl = false;
    }
}

CAudioOut::CAudioOut() : m_uDevice(0), m_iRate(0), m_iChannels(0), m_bPaused(true) {}

CAudioOut::~CAudioOut()
{
    Close();
}

bool CAudioOut::Open(int iRate, int iChannels)
{
    Close();
    if (iRate <= 0 || iChannels <= 0 || iChannels > 8) {
        return false;
    }
    std::lock_guard<std::mutex> tLock(SdlLock());
    t_bUsedSdl = true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return false;
    }
    SDL_AudioSpec tWant;
    SDL_zero(tWant);
    tWant.freq = iRate;
    tWant.format = AUDIO_S16SYS;
    tWant.channels = static_cast<Uint8>(iChannels);
    // About 20 ms a buffer at 8 kHz and 10 ms at 48 kHz keeps the delay short.
    tWant.samples = iRate <= 16000 ? 256 : 512;
    tWant.callback = nullptr;  // samples are queued
    SDL_AudioSpec tHave;
    // No changes allowed: SDL converts to what the device takes.
    const SDL_AudioDeviceID uDevice = SDL_OpenAudioDevice(nullptr, 0, &tWant, &tHave, 0);
    if (uDevice == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    m_uDevice = uDevice;
    m_iRate = iRate;
    m_iChannels = iChannels;
    m_bPaused = true;
    return true;
}

void CAudioOut::Close()
{
    if (m_uDevice == 0) {
        return;
    }
    std::lock_guard<std::mutex> tLock(SdlLock());
    SDL_CloseAudioDevice(m_uDevice);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    m_uDevice = 0;
    m_iRate = 0;
    m_iChannels = 0;
    m_bPaused = true;
}

void CAudioOut::Play(const int16_t* psSamples, int iFrames, int iVolume)
{
    if (m_uDevice == 0 || iFrames <= 0 || iVolume <= 0) {
        return;
    }
    const size_t uCount = static_cast<size_t>(iFrames) * static_cast<size_t>(m_iChannels);
    const int16_t* psOut = psSamples;
    if (iVolume < 100) {
        try {
            m_vecScaled.resize(uCount);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (size_t i = 0; i < uCount; ++i) {
            m_vecScaled[i] = static_cast<int16_t>(static_cast<int32_t>(psSamples[i]) * iVolume / 100);
        }
        psOut = m_vecScaled.data();
    }
    const Uint32 uBytesPerSecond = static_cast<Uint32>(m_iRate) * static_cast<Uint32>(m_iChannels) * 2u;
    if (SDL_GetQueuedAudioSize(m_uDevice) > uBytesPerSecond / 2) {
        SDL_ClearQueuedAudio(m_uDevice);
    }
    SDL_QueueAudio(m_uDevice, psOut, static_cast<Uint32>(uCount * sizeof(int16_t)));
    if (m_bPaused) {
        SDL_PauseAudioDevice(m_uDevice, 0);
        m_bPaused = false;
    }
}

void CAudioOut::Mute()
{
    if (m_uDevice == 0) {
        return;
    }
    SDL_ClearQueuedAudio(m_uDevice);
    if (!m_bPaused) {
        SDL_PauseAudioDevice(m_uDevice, 1);
        m_bPaused = true;
    }
}

}  // namespace Pirla
