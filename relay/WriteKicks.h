/* SPDX-License-Identifier: Apache-2.0 */
// The writes one fan-out starts. A hub hands a frame (or a head) to every
// subscriber on its source's thread; a subscriber that writes on the I/O
// threads and had no write under way adds itself here instead of posting a
// write of its own, and the hub starts them all once the frame went to every
// subscriber: one post to the io_context for up to kKicksPerPost writers,
// whose handler starts each writer there (on its strand, at once when the
// strand is free). A frame thus costs one wake-up of a network thread and one
// handler per kKicksPerPost clients, not one of each per client; a client
// with a write posted or in flight is not added again (its writer takes the
// frame from its queue).
//
// Used by one thread at a time: the hub's source thread.
#ifndef KAVRA_RELAY_WRITEKICKS_H
#define KAVRA_RELAY_WRITEKICKS_H

#include <stddef.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace Kavra {
namespace Relay {

// What a kick starts: the writer of one client.
class IKickedWriter {
public:
    virtual ~IKickedWriter() = default;
    // Runs on an I/O thread of the io_context it was added with, with no
    // relay lock held.
    virtual void StartWrite() = 0;
};
typedef std::shared_ptr<IKickedWriter> TKickedWriterPtr;

class CWriteKicks {
public:
    void Add(boost::asio::io_context& tIo, TKickedWriterPtr ptrWriter);
    bool Empty() const { return m_vecKicks.empty(); }
    // Posts what was added, in groups of at most kKicksPerPost (and of one
    // io_context each); empties the list.
    void Post();

private:
    struct TKick {
        boost::asio::io_context* pIo;
        TKickedWriterPtr ptrWriter;
    };
    std::vector<TKick> m_vecKicks;
};

}  // namespace Relay
}  // namespace Kavra

#endif
