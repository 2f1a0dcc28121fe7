/* SPDX-License-Identifier: Apache-2.0 */
// The largest picture one decoder (one channel) decodes.
#ifndef PIRLA_PICTURELIMIT_H
#define PIRLA_PICTURELIMIT_H

#include <stdint.h>

namespace Pirla {

// By default 8192 pixels on either side and 36 Mi pixels in all (8192 x
// 4608): every camera and 8K picture fits, and one decoded picture of a
// channel stays within 54 MiB (4:2:0). Heads and frame headers may name up to
// 16384 x 16384 (docs/media-format.md); a picture larger than the limit is
// refused when the codec reads its size, before its memory is taken, and
// counted as malformed.
const uint32_t kMaxPictureWidth = 8192;
const uint32_t kMaxPictureHeight = 8192;
const uint64_t kMaxPicturePixels = 8192ull * 4608ull;

struct TPictureLimit {
    uint32_t uMaxWidth = kMaxPictureWidth;
    uint32_t uMaxHeight = kMaxPictureHeight;
    uint64_t uMaxPixels = kMaxPicturePixels;
};

}  // namespace Pirla

#endif
