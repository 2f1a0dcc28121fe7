/* SPDX-License-Identifier: Apache-2.0 */
// One video decoder: an FFmpeg codec context for one of the stream codecs.
#ifndef PIRLA_VIDEODECODER_H
#define PIRLA_VIDEODECODER_H

#include <stdint.h>

#include <functional>

#include "pirla/PictureLimit.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Pirla {

class CVideoDecoder {
public:
    CVideoDecoder();
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // Opens a decoder for a stream codec (Kavra::Proto::Media::ECodec). The extra
    // data may be null. iThreads 0 chooses by picture size (uPixels, 0 when
    // unknown). Pictures larger than tLimit are refused: the packet that
    // brings one fails to decode. False when the codec is not a video codec
    // or FFmpeg cannot open it.
    bool Open(uint8_t byCodec, const uint8_t* pbyExtra, uint32_t uExtraLen, int iThreads, uint32_t uPixels,
              const TPictureLimit& tLimit = TPictureLimit());
    void Close();
    bool IsOpen() const { return m_ptContext != nullptr; }
    uint8_t Codec() const { return m_byCodec; }
    int Threads() const;

    // Decodes one packet and hands every picture that comes out to
    // fnPicture (valid only during the call). Returns the number of
    // pictures, or a negative FFmpeg error when the packet was rejected (or
    // the codec reported a failed picture, as frame threads do later).
    // Corrupt pictures are not handed on; they count in *piCorrupt.
    int Decode(const AVPacket* ptPacket, const std::function<void(const AVFrame*)>& fnPicture, int* piCorrupt);
    // Forgets references and pictures in flight (after a gap in the stream).
    void Flush();

    // The thread count chosen for a picture of uPixels pixels.
    static int AutoThreads(uint32_t uPixels);

private:
    // The codec's picture allocator, within the limit (codec threads call it).
    static int GetBuffer(AVCodecContext* ptContext, AVFrame* ptFrame, int iFlags);

    AVCodecContext* m_ptContext;
    AVFrame* m_ptFrame;
    uint8_t m_byCodec;
    TPictureLimit m_tLimit;
};

// The FFmpeg codec of a stream codec, AV_CODEC_ID_NONE when there is none.
AVCodecID CodecIdOf(uint8_t byCodec);
// Gives a codec context (not yet opened) a padded copy of the extra data;
// nothing for none. False without memory.
bool SetExtraData(AVCodecContext* ptContext, const uint8_t* pbyExtra, uint32_t uExtraLen);

}  // namespace Pirla

#endif
