// Report POSTs to "vantor/VantorServer/report": the body is stored exactly as
// received and the reply names the stored report ("mssid=") and its test ("testid=").
#include <cstdio>

#include "testserver/HttpServer.h"
#include "testserver/ReportStore.h"
#include "testserver/Responder.h"

namespace tarnserver {

namespace {

class ReportResponder : public Responder {
public:
    const char* Name() const override { return "reports"; }

    bool Start(ServerContext& context, std::string&) override
    {
        ReportStore* store = &context.Reports();
        context.Http().AddRoute("POST", "/vantor/VantorServer/report", [store](const HttpRequest& request) {
            StoredReport report;
            report.peer = request.peerAddress;
            report.path = request.target;
            report.plugin = FormValue(request.body, "plugin");
            report.sessionId = FormValue(request.body, "sid");
            report.body = request.body;
            std::string error;
            if (!store->Add(report, error)) {
                std::fprintf(stderr, "tarn-testserver: report not stored: %s\n", error.c_str());
                return HttpResponse::Text(500, "error=store\n");
            }
            return HttpResponse::Text(200, "mssid=" + std::to_string(report.id) +
                                               "&testid=" + std::to_string(report.testId));
        });
        return true;
    }

    void Stop() override {}
};

}  // namespace

std::unique_ptr<Responder> MakeReportResponder()
{
    return std::make_unique<ReportResponder>();
}

}  // namespace tarnserver
