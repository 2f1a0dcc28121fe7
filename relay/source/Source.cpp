// SPDX-License-Identifier: Apache-2.0
#include "relay/source/Source.h"

#include "relay/source/SourceBase.h"
#include "relay/source/SourceKinds.h"

namespace Kavra {
namespace Relay {

namespace {

// What CreateSource returns for a kind it does not know: Start says so.
class CUnknownSource final : public CSourceBase {
public:
    using CSourceBase::CSourceBase;
    ~CUnknownSource() override { Stop(); }

private:
    bool Prepare(std::string& strError) override
    {
        strError = "unknown source kind \"" + m_tConfig.strKind + "\" (expected \"test\", \"file\" or \"url\")";
        return false;
    }
    void Run() override {}
};

}  // namespace

std::unique_ptr<ISource> CreateSource(const TSourceConfig& tConfig, ISourceSink& tSink)
{
    if (tConfig.strKind == "test") {
        return CreateTestCamera(tConfig, tSink);
    }
    if (tConfig.strKind == "file" || tConfig.strKind == "url") {
        return CreateAvSource(tConfig, tSink);
    }
    return std::unique_ptr<ISource>(new CUnknownSource(tConfig, tSink));
}

}  // namespace Relay
}  // namespace Kavra
