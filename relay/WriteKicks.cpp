// SPDX-License-Identifier: Apache-2.0
#include "relay/WriteKicks.h"

#include <boost/asio/post.hpp>

#include "relay/Limits.h"

namespace Kavra {
namespace Relay {

// Gathers writers and starts them in batches on the io_contexts they belong to. Post walks the
// list in the order of Add and moves each run of writers into a handler of its own, which keeps
// them alive until it has called StartWrite on them. Clearing the list leaves it ready for the
// next round.
void CWriteKicks::Add(boost::asio::io_context& tIo, TKickedWriterPtr ptrWriter)
{
    m_vecKicks.push_back(TKick{&tIo, std::move(ptrWriter)});
}

void CWriteKicks::Post()
{
    size_t uFirst = 0;
    while (uFirst < m_vecKicks.size()) {
        boost::asio::io_context* pIo = m_vecKicks[uFirst].pIo;
        size_t uEnd = uFirst + 1;
        // Neighbours alone are grouped: contexts A, A, B, A give at least three posts.
        while (uEnd < m_vecKicks.size() && uEnd - uFirst < kKicksPerPost && m_vecKicks[uEnd].pIo == pIo) {
            ++uEnd;
        }
        std::vector<TKickedWriterPtr> vecGroup;
        vecGroup.reserve(uEnd - uFirst);
        for (size_t i = uFirst; i < uEnd; ++i) {
            vecGroup.push_back(std::move(m_vecKicks[i].ptrWriter));
        }
        boost::asio::post(*pIo, [vecGroup = std::move(vecGroup)] {
            for (const TKickedWriterPtr& ptrWriter : vecGroup) {
                ptrWriter->StartWrite();
            }
        });
        uFirst = uEnd;
    }
    m_vecKicks.clear();
}

}  // namespace Relay
}  // namespace Kavra
