/*
 * Assembles the server from its report store, HTTP server and responders. Start opens the report
 * store and builds the ServerContext that every handler shares. It then installs a request filter
 * for forced statuses, a cookie hook and the /metrics route, and starts listening. Only after that
 * does it set the instance name from the bound port and start each responder of
 * ResponderFactories() in order. Started responders are kept in started_, and Stop halts the HTTP
 * server before stopping them in reverse order.
 */
#include "testserver/TestServer.h"

#include <openssl/rand.h>

#include <unistd.h>

#include <cstdio>

namespace tarnserver {

namespace {

// Produces sixteen lowercase hex digits from eight random bytes; for example, byte 0xA3 gives
// "a3". Returns "0" when the random generator fails.
std::string NewUid()
{
    unsigned char bytes[8] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "0";
    static const char kHex[] = "0123456789abcdef";
    std::string uid;
    for (unsigned char b : bytes) {
        uid.push_back(kHex[b >> 4]);
        uid.push_back(kHex[b & 15]);
    }
    return uid;
}

HttpLimits LimitsFor(const ServerOptions& options)
{
    HttpLimits limits;
    limits.maxBodyBytes = options.maxBodyBytes;
    limits.bodyBudgetBytes = options.bodyBudgetBytes;
    limits.connections = options.connectionLimits;
    return limits;
}

}  // namespace

std::string InstanceName(const ServerOptions& options, uint16_t port)
{
    if (!options.instance.empty()) return options.instance;
    char host[256] = {};
    // The zeroed buffer and the size-1 limit keep the name terminated. For example, host "box" and
    // port 8080 give "box:8080".
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    return std::string(host) + ":" + std::to_string(port);
}

// options_ is declared before http_, so LimitsFor reads the moved-in member rather than the
// moved-from parameter.
TestServer::TestServer(ServerOptions options) : options_(std::move(options)), http_(LimitsFor(options_)) {}

TestServer::~TestServer()
{
    Stop();
}

bool TestServer::Start(std::string& error)
{
    if (!reports_.Open(options_.dbFile, error)) return false;
    context_ = std::make_unique<ServerContext>(options_, http_, reports_);
    ServerContext* ctx = context_.get();
    const bool verbose = options_.verbose;
    http_.SetFilter([ctx, verbose](const HttpRequest& request, HttpResponse& response) {
        if (verbose)
            std::fprintf(stderr, "%s %s %s\n", request.peerAddress.c_str(), request.method.c_str(),
                         request.target.c_str());
        // The control endpoints stay reachable whatever is forced.
        int status = request.path.rfind("/tarnserver/", 0) == 0 ? 0 : ctx->ForcedStatus(request.path);
        // A nonzero forced status becomes a plain-text answer with its reason phrase, and the
        // filter returns true; 0 returns false. Paths starting with "/tarnserver/" never consult
        // ForcedStatus.
        if (status == 0) return false;
        response = HttpResponse::Text(status, std::string(HttpReasonPhrase(status)) + "\n");
        return true;
    });
    // Clients remember a "uid" cookie per server; hand one to those without.
    http_.SetResponseHook([](const HttpRequest& request, HttpResponse& response) {
        // This is a substring test on the whole Cookie header: any "uid=" in it counts as already
        // having one.
        if (request.Header("Cookie").find("uid=") == std::string::npos)
            response.headers.emplace_back("Set-Cookie", "uid=" + NewUid() + "; path=/");
    });
    http_.SetMetrics(&ctx->Counts());
    // Monitoring reads /metrics; other clients learn nothing of it.
    http_.AddRoute("GET", "/metrics", [ctx](const HttpRequest& request) {
        // Peers that MayReadMetrics rejects get the same 404 as an unknown path.
        if (!MayReadMetrics(ctx->Options(), request.peerAddress)) return HttpResponse::Text(404, "Not found\n");
        HttpResponse response = HttpResponse::Text(200, ctx->Counts().Render());
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return response;
    });
    // Listening must succeed before InstanceName runs, because the name needs the bound port from
    // http_.Port().
    if (!http_.Start(options_.listenAddress, options_.httpPort, error)) return false;
    reports_.SetInstance(InstanceName(options_, http_.Port()));
    RetentionSettings retention;
    // Converts days to seconds; for example, retainDays 7 gives 604800.
    retention.maxAgeSeconds = options_.retainDays * 24 * 3600;
    retention.maxTotalBytes = options_.retainBytes;
    reports_.SetRetention(retention);
    for (ResponderFactory factory : ResponderFactories()) {
        std::unique_ptr<Responder> responder = factory();
        std::string why;
        // The responder that failed is not yet in started_, so it gets no Stop call; the ones
        // started before it are stopped by Stop().
        if (!responder->Start(*context_, why)) {
            error = std::string(responder->Name()) + ": " + why;
            Stop();
            return false;
        }
        started_.push_back(std::move(responder));
    }
    return true;
}

void TestServer::Stop()
{
    // Connections first, so no handler runs while its responder goes away.
    http_.Stop();
    // Stops responders newest first, the reverse of their start order.
    while (!started_.empty()) {
        started_.back()->Stop();
        started_.pop_back();
    }
}

std::string TestServer::ReadyJson() const
{
    // Returns "{}" until Start has created the context.
    return context_ ? tarnserver::ReadyJson(*context_) : std::string("{}");
}

std::string ReadyJson(ServerContext& context)
{
    std::string json = "{\"address\": " + JsonString(context.Http().Address()) +
                       ", \"http\": " + std::to_string(context.Http().Port()) + ", \"ports\": {";
    bool first = true;
    for (const auto& [key, port] : context.PublishedPorts()) {
        json += (first ? "" : ", ") + JsonString(key) + ": " + std::to_string(port);
        first = false;
    }
    json += "}}";
    return json;
}

}  // namespace tarnserver
