// The one list of responders, in start order. Static libraries drop
// self-registering objects, so every responder is named here.
#include "testserver/Responder.h"

namespace tarnserver {

// Each factory lives in the responder's own source file.
std::unique_ptr<Responder> MakeStartPageResponder();
std::unique_ptr<Responder> MakeStaticFilesResponder();
std::unique_ptr<Responder> MakeSettingsDocumentResponder();
std::unique_ptr<Responder> MakeTicketResponder();
std::unique_ptr<Responder> MakeReportResponder();
std::unique_ptr<Responder> MakeControlResponder();
std::unique_ptr<Responder> MakeReportBrowserResponder();
std::unique_ptr<Responder> MakeCapacityResponder();
std::unique_ptr<Responder> MakeSipResponder();
std::unique_ptr<Responder> MakeSpeedResponder();
std::unique_ptr<Responder> MakeFirewallResponder();
std::unique_ptr<Responder> MakeAppUpdatesResponder();
std::unique_ptr<Responder> MakeTraceResponder();
std::unique_ptr<Responder> MakeLookupResponder();
std::unique_ptr<Responder> MakeVoipResponder();

const std::vector<ResponderFactory>& ResponderFactories()
{
    static const std::vector<ResponderFactory> factories = {
        MakeStartPageResponder,     MakeStaticFilesResponder, MakeSettingsDocumentResponder,
        MakeTicketResponder,        MakeReportResponder,      MakeControlResponder,
        MakeReportBrowserResponder, MakeCapacityResponder,    MakeSipResponder,
        MakeSpeedResponder,         MakeFirewallResponder,    MakeAppUpdatesResponder,
        MakeTraceResponder,         MakeLookupResponder,      MakeVoipResponder,
    };
    return factories;
}

}  // namespace tarnserver
