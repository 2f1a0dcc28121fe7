/* SPDX-License-Identifier: Apache-2.0 */
// The few things the transport asks of the operating system directly.
#ifndef TERVO_SRC_PLATFORM_H
#define TERVO_SRC_PLATFORM_H

#include <stdint.h>

namespace Tervo {

// Processors this process may run on (its affinity mask, so a container's or
// taskset's limit counts), at least 1.
uint32_t UsableProcessorCount();

}  // namespace Tervo

#endif
