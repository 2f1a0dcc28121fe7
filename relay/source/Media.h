// The one place where the sources include the media format library, so that
// its header's location is written once.
#ifndef KAVRA_RELAY_SOURCE_MEDIA_H
#define KAVRA_RELAY_SOURCE_MEDIA_H

#include "pirla/media/MediaFormat.h"

#endif
