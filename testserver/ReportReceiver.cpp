// Report POSTs to "vantor/VantorServer/report": the body is stored exactly as
// received and the reply names the stored report ("mssid=") and its test ("testid=").
//
// The page picks the test id and the agent passes it on, so any client can
// name any id. A test belongs to the address that stored its first report;
// another address naming it gets a test of its own instead, so that nobody
// can add reports to someone else's test (and nobody can shut a client out
// of its own test by naming that id first).
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "testserver/AddressRate.h"
#include "testserver/HttpServer.h"
#include "testserver/ReportStore.h"
#include "testserver/Responder.h"

namespace tarnserver {

namespace {

// Whether peer may add to test testId: nobody has used the id yet, or peer did.
bool MayJoinTest(const ReportStore& store, int64_t testId, const std::string& peer)
{
    ReportQuery query;
    query.testId = testId;
    query.limit = 1;
    query.bodyPrefix = 1;
    const std::vector<StoredReport> first = store.Find(query);
    return first.empty() || first.front().peer == peer;
}

class ReportResponder : public Responder {
public:
    const char* Name() const override { return "reports"; }

    bool Start(ServerContext& context, std::string&) override
    {
        ReportStore* store = &context.Reports();
        Metrics* metrics = &context.Counts();
        auto rate = std::make_shared<AddressRate>(context.Options().reportsPerMinute);
        auto intake = std::make_shared<std::mutex>();
        context.Http().AddRoute(
            "POST", "/vantor/VantorServer/report",
            [store, metrics, rate, intake](const HttpRequest& request) {
                if (int wait = rate->Take(request.peerAddress); wait > 0) {
                    metrics->CountRefusal("report_rate");
                    HttpResponse refused = HttpResponse::Text(429, "error=rate\n");
                    refused.headers.emplace_back("Retry-After", std::to_string(wait));
                    return refused;
                }
                StoredReport report;
                report.peer = request.peerAddress;
                report.path = request.target;
                report.plugin = FormValue(request.body, "plugin");
                report.sessionId = FormValue(request.body, "sid");
                report.body = request.body;
                std::string error;
                bool stored = false;
                {
                    // The owner check and the insert go together, or two first reports could share an id.
                    std::lock_guard lock(*intake);
                    const int64_t claimed = ClaimedTestId(report.body);
                    report.joinTest = claimed <= 0 || MayJoinTest(*store, claimed, report.peer);
                    const auto began = std::chrono::steady_clock::now();
                    stored = store->Add(report, error);
                    metrics->ObserveStoreWrite(
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
                }
                metrics->CountReport(stored);
                metrics->CountTest(report.plugin, stored ? "stored" : "rejected");
                if (!stored) {
                    std::fprintf(stderr, "tarn-testserver: report not stored: %s\n", error.c_str());
                    return HttpResponse::Text(500, "error=store\n");
                }
                return HttpResponse::Text(200, "mssid=" + std::to_string(report.id) +
                                                   "&testid=" + std::to_string(report.testId));
            },
            context.Options().maxBodyBytes);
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
