// "/vantor/maysite?dh=HOST": decides whether the page on HOST may run tests.
#include <algorithm>
#include <cctype>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/VantorPages.h"

namespace tarnserver {

namespace {

bool SameHost(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

class StartPageResponder : public Responder {
public:
    const char* Name() const override { return "start page"; }

    bool Start(ServerContext& context, std::string&) override
    {
        const ServerOptions& options = context.Options();
        context.Http().AddRoute("GET", "/vantor/maysite", [&options](const HttpRequest& request) {
            return HttpResponse::Text(200, MaysiteAnswer(options, request.Param("dh")));
        });
        return true;
    }

    void Stop() override {}
};

}  // namespace

std::string MaysiteAnswer(const ServerOptions& options, const std::string& dh)
{
    bool allowed =
        !dh.empty() && std::any_of(options.allowedHosts.begin(), options.allowedHosts.end(),
                                   [&](const std::string& host) { return host == "*" || SameHost(host, dh); });
    // The agent takes the character right after the host as the verdict; a
    // refusal must not begin with the host, and no host begins with '!'.
    return allowed ? dh + options.maysiteMark : std::string("!denied");
}

std::unique_ptr<Responder> MakeStartPageResponder()
{
    return std::make_unique<StartPageResponder>();
}

}  // namespace tarnserver
