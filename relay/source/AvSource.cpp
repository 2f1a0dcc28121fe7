#include "relay/source/SourceBase.h"
#include "relay/source/SourceKinds.h"

namespace Kavra {
namespace Relay {

namespace {

// Placeholder until the file and url sources land: Start reports it.
class CPendingSource final : public CSourceBase {
public:
    using CSourceBase::CSourceBase;
    ~CPendingSource() override { Stop(); }

private:
    bool Prepare(std::string& strError) override
    {
        strError = "source kind \"" + m_tConfig.strKind + "\" is not available in this build yet";
        return false;
    }
    void Run() override {}
};

}  // namespace

std::unique_ptr<ISource> CreateAvSource(const TSourceConfig& tConfig, ISourceSink& tSink)
{
    return std::unique_ptr<ISource>(new CPendingSource(tConfig, tSink));
}

}  // namespace Relay
}  // namespace Kavra
