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
        strError = "unknown source kind \"" + m_tConfig.strKind + "\" (expected \"test\", \"file\", \"url\" or \"idle\")";
        return false;
    }
    void Run() override {}
};

// "idle": a source that produces nothing and costs nothing (no thread), for
// placement tests of sites with many DVRs. It never comes online.
class CIdleSource final : public ISource {
public:
    bool Start(std::string&) override { return true; }
    void Stop() override {}
    TMediaPacketPtr LastHead() const override { return TMediaPacketPtr(); }
    bool IsOnline() const override { return false; }
    std::map<std::string, uint64_t> Counters() const override { return std::map<std::string, uint64_t>(); }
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
    if (tConfig.strKind == "idle") {
        return std::unique_ptr<ISource>(new CIdleSource());
    }
    return std::unique_ptr<ISource>(new CUnknownSource(tConfig, tSink));
}

}  // namespace Relay
}  // namespace Kavra
