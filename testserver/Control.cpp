// Endpoints for tests and operators under "/tarnserver/": the chosen ports
// and run-time switches, for loopback clients only. The stored reports have
// their own endpoints (ReportBrowser.cpp).
#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/TestServer.h"

namespace tarnserver {

namespace {

HttpResponse Control(ServerContext& context, const HttpRequest& request)
{
    ServerContext::Ticket ticket = context.TicketState();
    long long value = 0;
    if (request.HasParam("ticket-delay")) {
        if (!ParseInt(request.Param("ticket-delay"), 0, 86400000, value))
            return HttpResponse::Text(400, "bad ticket-delay\n");
        ticket.delayMs = static_cast<int>(value);
    }
    if (request.HasParam("ticket-busy")) ticket.busy = request.Param("ticket-busy") != "0";
    context.SetTicketState(ticket);
    if (request.HasParam("force")) {
        if (!ParseInt(request.Param("status"), 0, 599, value)) return HttpResponse::Text(400, "bad status\n");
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
        http.AddRoute("GET", "/tarnserver/ports", [ctx](const HttpRequest& request) {
            if (!IsLoopbackClient(request.peerAddress)) return HttpResponse::Text(403, "Forbidden\n");
            HttpResponse response = HttpResponse::Text(200, ReadyJson(*ctx) + "\n");
            response.contentType = "application/json";
            return response;
        });
        http.AddRoute("GET", "/tarnserver/control", [ctx](const HttpRequest& request) {
            if (!IsLoopbackClient(request.peerAddress)) return HttpResponse::Text(403, "Forbidden\n");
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
