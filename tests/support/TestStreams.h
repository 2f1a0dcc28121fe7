/* SPDX-License-Identifier: Apache-2.0 */
// Streams for the player's tests, made here with FFmpeg's encoders, and
// pictures to compare what the player shows and captures.
#ifndef KAVRA_TESTS_SUPPORT_TESTSTREAMS_H
#define KAVRA_TESTS_SUPPORT_TESTSTREAMS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "proto/media/MediaFormat.h"

namespace PirlaTest {

// An RGB24 picture, rows without padding.
struct TRgbPicture {
    int iWidth = 0;
    int iHeight = 0;
    std::vector<uint8_t> vecPixels;

    const uint8_t* At(int x, int y) const { return &vecPixels[(static_cast<size_t>(y) * iWidth + x) * 3]; }
};

// The test picture: four coloured quadrants, and a white bar in the middle
// band whose place moves with the frame number (so frames differ and a
// picture tells which frame it is).
TRgbPicture MakePattern(int iWidth, int iHeight, int iFrame);
// The colour of each quadrant: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
void QuadrantColour(int iQuadrant, uint8_t abyRgb[3]);

struct TVideoParams {
    uint8_t byCodec = Kavra::Proto::Media::CODEC_H264;
    int iWidth = 320;
    int iHeight = 240;
    int iFrames = 25;
    int iGop = 10;           // a key frame every iGop frames
    int iBFrames = 0;        // H.264 only
    bool bInBandParams = false;  // H.264/H.265: parameter sets in the key frames, not in the head
    int iBitRate = 0;        // 0: the encoder's quality default
    bool bBusy = false;      // a moving, textured, noisy picture like a camera's (benchmarks)
    int iEncoderThreads = 1;  // 0: the encoder's choice
};

struct TStream {
    std::vector<uint8_t> vecHead;                 // the "HEAD" packet
    std::vector<std::vector<uint8_t>> vecPackets;  // frame packets, in decoding order
    std::vector<uint32_t> vecTags;                // their tags
    std::vector<int> vecFrameOf;                  // the source frame number of each packet (-1 for audio)
    std::string strEncoder;                       // which encoder made it
};

// Encodes iFrames pattern pictures. An empty result (no packets) means the
// encoder is missing; strEncoder then says what was looked for.
TStream EncodeVideo(const TVideoParams& tParams);
// Raw encoded access units, for writing an elementary stream file.
std::vector<std::vector<uint8_t>> EncodeElementary(const TVideoParams& tParams, std::vector<bool>* pvecKey,
                                                   std::string* pstrEncoder);

// Audio of a sine tone at half of full scale, as "A_FR" packets: G.711 or
// PCM with iFrameSamples samples a frame, or AAC (its own frame size, with
// the AudioSpecificConfig in the head).
TStream EncodeTone(uint8_t byCodec, int iRate, int iChannels, int iFrames, int iFrameSamples, double dFrequency);
// One stream of both: the video's packets with uAudioPerVideo audio packets
// after each, under a head that names both codecs.
TStream MergeStreams(const TStream& tVideo, const TStream& tAudio, size_t uAudioPerVideo);

// Reads a JPEG, PNG or BMP file back as RGB24. False when it cannot.
bool ReadPicture(const std::string& strFile, TRgbPicture* ptPicture);
// Mean absolute difference per colour sample. Rows inside the middle band
// (where the moving bar is) are left out when bSkipBand is set.
double MeanDifference(const TRgbPicture& tA, const TRgbPicture& tB, bool bSkipBand);
// Whether the pixel is within iTolerance of the colour in every channel.
bool Near(const uint8_t* pbyPixel, const uint8_t abyRgb[3], int iTolerance);

// A temporary folder, removed with what is in it.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }
    std::vector<std::string> List() const;

private:
    std::string m_strPath;
};

bool FileExists(const std::string& strPath);

}  // namespace PirlaTest

#endif
