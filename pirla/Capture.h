/* SPDX-License-Identifier: Apache-2.0 */
// Writing a decoded picture to a JPEG, PNG or BMP file.
#ifndef PIRLA_CAPTURE_H
#define PIRLA_CAPTURE_H

#include <stdint.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace Pirla {

// Results of CaptureImage; 0 means the file was written.
enum ECaptureResult {
    CAPTURE_OK = 0,
    CAPTURE_BAD_NAME = -1,       // no file name, or an extension other than .jpg/.jpeg/.png/.bmp
    CAPTURE_NO_PICTURE = -2,     // nothing decoded yet
    CAPTURE_ENCODE_FAILED = -3,  // the picture could not be encoded
    CAPTURE_WRITE_FAILED = -4    // the file could not be written (nothing is left at its name)
};

enum ECaptureFormat { FORMAT_NONE, FORMAT_JPEG, FORMAT_PNG, FORMAT_BMP };

// The format a file name asks for by its extension (any case).
ECaptureFormat CaptureFormatOf(const char* szFile);
// Encodes the picture at its own size. False on failure.
bool EncodePicture(const AVFrame* ptFrame, ECaptureFormat eFormat, std::vector<uint8_t>* pvecOut);
// Encodes the picture as the file name's extension asks and writes the file.
int CaptureToFile(const AVFrame* ptFrame, const char* szFile);

}  // namespace Pirla

#endif
