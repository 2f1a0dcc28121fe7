/* SPDX-License-Identifier: Apache-2.0 */
// Owners of FFmpeg's objects, and its error codes as text.
#ifndef KAVRA_RELAY_SOURCE_AVUTIL_H
#define KAVRA_RELAY_SOURCE_AVUTIL_H

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace Kavra {
namespace Relay {

struct TAvCodecContextFree {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct TAvFrameFree {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct TAvPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct TAvBsfFree {
    void operator()(AVBSFContext* p) const { av_bsf_free(&p); }
};
struct TAvParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct TAvInputClose {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
typedef std::unique_ptr<AVCodecContext, TAvCodecContextFree> TAvCodecContextPtr;
typedef std::unique_ptr<AVFrame, TAvFrameFree> TAvFramePtr;
typedef std::unique_ptr<AVPacket, TAvPacketFree> TAvPacketPtr;
typedef std::unique_ptr<AVBSFContext, TAvBsfFree> TAvBsfPtr;
typedef std::unique_ptr<AVFormatContext, TAvInputClose> TAvInputPtr;
typedef std::unique_ptr<AVCodecParserContext, TAvParserClose> TAvParserPtr;

inline std::string AvErrorText(int iError)
{
    char szText[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(iError, szText, sizeof(szText));
    return szText;
}

}  // namespace Relay
}  // namespace Kavra

#endif
