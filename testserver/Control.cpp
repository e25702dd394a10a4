// Endpoints for tests and operators under "/tarnserver/": the chosen ports
// and run-time switches, for loopback clients only and only with
// --test-controls. The switches change state, so they take POST alone and
// refuse requests that a page of another site sends. The stored reports have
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

// Why a request may not use the controls; empty when it may.
std::string ControlRefusal(const ServerOptions& options, const HttpRequest& request)
{
    if (!IsLoopbackClient(request.peerAddress)) return "Forbidden\n";
    // A page whose name was pointed at this machine (DNS rebinding) sends its own name.
    if (!NamesThisServer(options, request.Header("Host"))) return "Forbidden: unknown host name\n";
    return {};
}

// A browser names the page that sent a request; only this server itself
// (or no page at all) may drive the switches.
bool FromAnotherSite(const HttpRequest& request)
{
    const std::string site = request.Header("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return true;
    if (!request.HasHeader("Origin")) return false;
    const std::string origin = request.Header("Origin");
    const size_t scheme = origin.find("://");
    return scheme == std::string::npos || origin.substr(scheme + 3) != request.Header("Host");
}

class ControlResponder : public Responder {
public:
    const char* Name() const override { return "control"; }

    bool Start(ServerContext& context, std::string&) override
    {
        if (!context.Options().testControls) return true;
        ServerContext* ctx = &context;
        HttpServer& http = context.Http();
        http.AddRoute("GET", "/tarnserver/ports", [ctx](const HttpRequest& request) {
            if (std::string why = ControlRefusal(ctx->Options(), request); !why.empty())
                return HttpResponse::Text(403, why);
            HttpResponse response = HttpResponse::Text(200, ReadyJson(*ctx) + "\n");
            response.contentType = "application/json";
            return response;
        });
        http.AddRoute("", "/tarnserver/control", [ctx](const HttpRequest& request) {
            if (std::string why = ControlRefusal(ctx->Options(), request); !why.empty())
                return HttpResponse::Text(403, why);
            if (request.method != "POST") {
                HttpResponse refused = HttpResponse::Text(405, "POST changes the switches\n");
                refused.headers.emplace_back("Allow", "POST");
                return refused;
            }
            if (FromAnotherSite(request)) return HttpResponse::Text(403, "Forbidden: sent by another site\n");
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
