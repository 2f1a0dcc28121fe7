/* SPDX-License-Identifier: Apache-2.0 */
// A frame packet on its way from InputData to the decoder thread.
#ifndef PIRLA_PACKET_H
#define PIRLA_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

#include "proto/media/MediaFormat.h"

namespace Pirla {

struct TPacketDeleter {
    void operator()(AVPacket* ptPacket) const { av_packet_free(&ptPacket); }
};
typedef std::unique_ptr<AVPacket, TPacketDeleter> PacketPtr;

struct TQueuedPacket {
    PacketPtr ptrPacket;  // the payload (without the frame header), with the timestamp as pts
    uint8_t byFrameType = 0;  // Kavra::Proto::Media::EFrameType
    uint8_t byCodec = 0;      // Kavra::Proto::Media::ECodec
    uint16_t wWidth = 0;      // as in the frame header
    uint16_t wHeight = 0;
    uint32_t uRate = 0;
    int64_t iArrivalUs = 0;   // when InputData took it (steady clock, microseconds)

    bool IsKey() const { return byFrameType == Kavra::Proto::Media::FRAME_I; }
    size_t Bytes() const { return ptrPacket ? static_cast<size_t>(ptrPacket->size) : 0; }
};

}  // namespace Pirla

#endif
