// Endpoints for tests and operators under "/tarnserver/": stored reports as
// JSON, one report's exact body, the chosen ports, and run-time switches.
// Report bodies are users' data, so only loopback clients get answers.
#include <cstdlib>

#include "testserver/HttpServer.h"
#include "testserver/ReportStore.h"
#include "testserver/Responder.h"
#include "testserver/TestServer.h"

namespace tarnserver {

namespace {

bool IsLoopback(const HttpRequest& request)
{
    return request.peerAddress.rfind("127.", 0) == 0;
}

bool ToInt(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty() || text.size() > 18)
        return false;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

HttpResponse Json(std::string body)
{
    HttpResponse response = HttpResponse::Text(200, std::move(body));
    response.contentType = "application/json";
    return response;
}

HttpResponse Control(ServerContext& context, const HttpRequest& request)
{
    ServerContext::Ticket ticket = context.TicketState();
    long long value = 0;
    if (request.HasParam("ticket-delay")) {
        if (!ToInt(request.Param("ticket-delay"), 0, 86400000, value))
            return HttpResponse::Text(400, "bad ticket-delay\n");
        ticket.delayMs = static_cast<int>(value);
    }
    if (request.HasParam("ticket-busy"))
        ticket.busy = request.Param("ticket-busy") != "0";
    context.SetTicketState(ticket);
    if (request.HasParam("force")) {
        if (!ToInt(request.Param("status"), 0, 599, value))
            return HttpResponse::Text(400, "bad status\n");
        context.SetForcedStatus(request.Param("force"), static_cast<int>(value));
    }
    return HttpResponse::Text(200, "ok\n");
}

class ControlResponder : public Responder {
public:
    const char* Name() const override { return "control"; }

    bool Start(ServerContext& context, std::string&) override
    {
        ServerContext* ctx = &context;
        HttpServer& http = context.Http();
        http.AddRoute("GET", "/tarnserver/reports", [ctx](const HttpRequest& request) {
            if (!IsLoopback(request))
                return HttpResponse::Text(403, "Forbidden\n");
            long long testId = 0;
            if (request.HasParam("testid") && !ToInt(request.Param("testid"), 1, INT64_MAX, testId))
                return HttpResponse::Text(400, "bad testid\n");
            return Json(ReportsToJson(ctx->Reports().List(testId)));
        });
        http.AddPrefixRoute("GET", "/tarnserver/reports/", [ctx](const HttpRequest& request) {
            if (!IsLoopback(request))
                return HttpResponse::Text(403, "Forbidden\n");
            long long id = 0;
            if (!ToInt(request.path.substr(sizeof "/tarnserver/reports/" - 1), 1, INT64_MAX, id))
                return HttpResponse::Text(400, "bad report id\n");
            auto report = ctx->Reports().Get(id);
            if (!report)
                return HttpResponse::Text(404, "no such report\n");
            HttpResponse response = HttpResponse::Text(200, report->body);
            response.contentType = "application/octet-stream";
            return response;
        });
        http.AddRoute("GET", "/tarnserver/ports", [ctx](const HttpRequest& request) {
            if (!IsLoopback(request))
                return HttpResponse::Text(403, "Forbidden\n");
            return Json(ReadyJson(*ctx) + "\n");
        });
        http.AddRoute("GET", "/tarnserver/control", [ctx](const HttpRequest& request) {
            if (!IsLoopback(request))
                return HttpResponse::Text(403, "Forbidden\n");
            return Control(*ctx, request);
        });
        return true;
    }

    void Stop() override {}
};

}  // namespace

std::unique_ptr<Responder> MakeControlResponder()
{
    return std::make_unique<ControlResponder>();
}

}  // namespace tarnserver
