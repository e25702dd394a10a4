// Start tickets: "OK,<delay ms>,y" lets a test start after the delay; the
// busy text (containing "MAX") turns it away.
#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/VantorPages.h"

namespace tarnserver {

namespace {

class TicketResponder : public Responder {
public:
    const char* Name() const override { return "ticket"; }

    bool Start(ServerContext& context, std::string&) override
    {
        ServerContext* ctx = &context;
        // The engines ask for ".../ticket/ra"; the page may use other names below it.
        context.Http().AddPrefixRoute("GET", "/vantor/VantorServer/ticket", [ctx](const HttpRequest&) {
            return HttpResponse::Text(200, TicketAnswer(*ctx));
        });
        return true;
    }

    void Stop() override {}
};

}  // namespace

std::string TicketAnswer(const ServerContext& context)
{
    ServerContext::Ticket ticket = context.TicketState();
    if (ticket.busy) return context.Options().ticketBusyText;
    return "OK," + std::to_string(ticket.delayMs) + ",y";
}

std::unique_ptr<Responder> MakeTicketResponder()
{
    return std::make_unique<TicketResponder>();
}

}  // namespace tarnserver
