// SPDX-License-Identifier: Apache-2.0
// The library's entries: TervoCreate (ordinal 1), TervoDestroy (ordinal 2)
// and TervoGetStats.
#include <new>

#include "companion/Tervo.h"
#include "corvel/Compiler.h"
#include "tervo/TervoApi.h"
#include "tervo/src/Transport.h"

#define TERVO_EXPORT extern "C" CORVEL_EXPORT

TERVO_EXPORT int TervoCreate(ITervo** pptTervo)
{
    if (pptTervo == nullptr) {
        return TERVO_E_INVALID;
    }
    *pptTervo = new (std::nothrow) Tervo::CTervoTransport();
    return *pptTervo != nullptr ? TERVO_OK : TERVO_E_NO_MEMORY;
}

TERVO_EXPORT int TervoDestroy(ITervo** pptTervo)
{
    if (pptTervo == nullptr || *pptTervo == nullptr) {
        return TERVO_OK;
    }
    Tervo::CTervoTransport* ptTransport = static_cast<Tervo::CTervoTransport*>(*pptTervo);
    // Destroying on one of its own threads would have the thread join itself.
    if (ptTransport->OnOwnThread()) {
        return TERVO_E_WRONG_THREAD;
    }
    delete ptTransport;
    *pptTervo = nullptr;
    return TERVO_OK;
}

TERVO_EXPORT int TervoGetStats(ITervo* ptTervo, TTervoStats* ptStats)
{
    if (ptTervo == nullptr || ptStats == nullptr) {
        return TERVO_E_INVALID;
    }
    static_cast<Tervo::CTervoTransport*>(ptTervo)->GetStats(ptStats);
    return TERVO_OK;
}
