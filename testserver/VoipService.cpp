// Puts the VoIP responder on the server's "voip.port" (upstream) and
// "voip.uploadport" (downstream) and announces the plugin.
#include "testserver/Responder.h"
#include "testserver/VoipResponder.h"

namespace tarnserver {

namespace {

// Ports used when PortFor is given no configured value for the key.
constexpr uint16_t kDefaultVoipPort = 8132;
constexpr uint16_t kDefaultVoipUploadPort = 8133;

class VoipService : public Responder {
public:
    const char* Name() const override { return "voip"; }

    // The impairment comes from the server options. The ports published afterwards are the bound
    // ones, which differ from up and down when either is 0. The error names the requested ports.
    bool Start(ServerContext& context, std::string& error) override
    {
        VoipImpairment impairment;
        impairment.dropEvery = context.Options().voipDropEvery;
        impairment.delayPattern = context.Options().voipDelayPattern;
        responder_ = std::make_unique<VoipResponder>(impairment);
        uint16_t up = context.PortFor("voip.port", kDefaultVoipPort);
        uint16_t down = context.PortFor("voip.uploadport", kDefaultVoipUploadPort);
        if (!responder_->Start(context.Options().listenAddress, up, down)) {
            error = "cannot bind UDP ports " + std::to_string(up) + " and " + std::to_string(down) +
                    " for the voip responder";
            return false;
        }
        context.PublishPort("voip.port", responder_->UpstreamPort());
        context.PublishPort("voip.uploadport", responder_->DownstreamPort());
        context.AddPlugin("voip");
        return true;
    }

    // A no-op when Start never created the responder.
    void Stop() override
    {
        if (responder_) responder_->Stop();
    }

private:
    std::unique_ptr<VoipResponder> responder_;
};

}  // namespace

std::unique_ptr<Responder> MakeVoipResponder()
{
    return std::make_unique<VoipService>();
}

}  // namespace tarnserver
