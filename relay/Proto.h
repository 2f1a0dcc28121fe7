/* SPDX-License-Identifier: Apache-2.0 */
// The system's formats as the relay uses them: the transport's framing, the
// media format and the command protocol's message head (each its own library
// in proto/, shared with the SDK).
#ifndef KAVRA_RELAY_PROTO_H
#define KAVRA_RELAY_PROTO_H

#include "proto/command/NetMsgHead.h"
#include "proto/media/MediaFormat.h"
#include "proto/wire/WireFormat.h"

namespace Kavra {
namespace Relay {
namespace Wire = ::Kavra::Proto::Wire;
namespace Media = ::Kavra::Proto::Media;
}  // namespace Relay
}  // namespace Kavra

#endif
