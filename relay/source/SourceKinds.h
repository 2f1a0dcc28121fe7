/* SPDX-License-Identifier: Apache-2.0 */
// The kinds of source behind CreateSource.
#ifndef KAVRA_RELAY_SOURCE_SOURCEKINDS_H
#define KAVRA_RELAY_SOURCE_SOURCEKINDS_H

#include <memory>
#include <string>

#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {

// "test": the synthetic camera.
std::unique_ptr<ISource> CreateTestCamera(const TSourceConfig& tConfig, ISourceSink& tSink);
// "file" and "url": what libavformat opens, copied without re-encoding.
std::unique_ptr<ISource> CreateAvSource(const TSourceConfig& tConfig, ISourceSink& tSink);

// A URL fit for logs and state reasons: a user name and password in it
// ("rtsp://user:secret@camera/...") become "***".
std::string RedactedUrl(const std::string& strUrl);

}  // namespace Relay
}  // namespace Kavra

#endif
