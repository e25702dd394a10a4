// Puts the UDP capacity responder on the server's "capacity.port" and
// announces the plugin in the settings document.
#include "testserver/CapacityResponder.h"
#include "testserver/Responder.h"

namespace tarnserver {

namespace {

constexpr uint16_t kDefaultCapacityPort = 8131;

class CapacityService : public Responder {
public:
    const char* Name() const override { return "udp capacity"; }

    bool Start(ServerContext& context, std::string& error) override
    {
        uint16_t port = context.PortFor("capacity.port", kDefaultCapacityPort);
        if (!responder_.Start(context.Options().listenAddress, port)) {
            error = "cannot bind UDP port " + std::to_string(port) + " for the capacity responder";
            return false;
        }
        context.PublishPort("capacity.port", responder_.Port());
        context.AddPlugin("capacity");
        return true;
    }

    void Stop() override { responder_.Stop(); }

private:
    CapacityResponder responder_;
};

}  // namespace

std::unique_ptr<Responder> MakeCapacityResponder()
{
    return std::make_unique<CapacityService>();
}

}  // namespace tarnserver
