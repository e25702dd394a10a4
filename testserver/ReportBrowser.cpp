// The stored reports under "/tarnserver/": a browser page that lists them,
// one page per report, CSV and JSON exports, the full listing and the exact
// bodies. Report bodies are users' data, so only loopback clients and those
// of --reports-allow get answers. The root sends visitors to the test page.
#include <climits>
#include <functional>
#include <memory>

#include "testserver/HttpServer.h"
#include "testserver/LoadSlots.h"
#include "testserver/ReportBody.h"
#include "testserver/ReportPages.h"
#include "testserver/ReportStore.h"
#include "testserver/Responder.h"

namespace tarnserver {

namespace {

// Registers the report routes on the server's HttpServer when Start runs: a redirect from the
// root, the HTML list page, its style sheet, CSV and JSON exports, the full JSON listing, and
// per-report raw and HTML views. Each report route is wrapped by a gate that checks the peer
// address and the Host header before the handler sees the request. Handlers keep pointers to the
// context's ServerOptions and ReportStore, so those must outlive the routes. Exports and large raw
// bodies are streamed through BodyWriter callbacks that stop as soon as a write returns false.
// kMaxTypeParam and kMaxInstanceParam bound the filter parameters that ReadFilters accepts.
constexpr size_t kMaxTypeParam = 64;
constexpr size_t kMaxInstanceParam = 128;
// A raw body goes out in slices of this size, read one at a time.
constexpr size_t kBodySlice = 256 * 1024;
// A report page loads the whole body; this many may do so at once.
constexpr int kWholeBodyLoads = 4;

// The pages run no script and load nothing but their own style sheet.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Exports, raw bodies and the style sheet get this policy: no sources and a sandbox. A CSV, JSON
// or octet-stream body opened in a browser tab can neither run nor load anything.
constexpr const char* kDataPolicy = "default-src 'none'; frame-ancestors 'none'; sandbox";

// Every 200 answer here goes through this. no-store keeps report data out of caches. nosniff holds
// the browser to the declared contentType, so a raw body sent as application/octet-stream is not
// sniffed into HTML.
void AddSafetyHeaders(HttpResponse& response, const char* policy)
{
    response.headers.emplace_back("Content-Security-Policy", policy);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", "no-store");
}

HttpResponse Page(std::string html)
{
    HttpResponse response = HttpResponse::Text(200, std::move(html));
    response.contentType = "text/html; charset=utf-8";
    AddSafetyHeaders(response, kPagePolicy);
    return response;
}

HttpResponse Data(std::string body, const char* contentType)
{
    HttpResponse response = HttpResponse::Text(200, std::move(body));
    response.contentType = contentType;
    AddSafetyHeaders(response, kDataPolicy);
    return response;
}

// Same safety headers; the body is written as the store is read.
HttpResponse StreamedData(BodyStream stream, const char* contentType)
{
    // The text body starts empty; what the client receives comes from stream, set below.
    HttpResponse response = HttpResponse::Text(200, "");
    response.contentType = contentType;
    response.stream = std::move(stream);
    AddSafetyHeaders(response, kDataPolicy);
    return response;
}

// Carries no safety headers. It is only used with fixed locations here, and the routes that use it
// are not gated.
HttpResponse Redirect(const std::string& location)
{
    HttpResponse response = HttpResponse::Text(302, "See " + location + "\n");
    response.headers.emplace_back("Location", location);
    return response;
}

// The list filters of a request; false with a 400 answer for a bad one.
bool ReadFilters(const HttpRequest& request, ReportQuery& query, std::string& type, HttpResponse& refusal)
{
    // type keeps the name as the client gave it, for the page to show; query.plugin gets the
    // mapped plugin name. An empty type leaves plugin empty, which means no type filter. The
    // length is checked before any mapping.
    type = request.Param("type");
    if (type.size() > kMaxTypeParam) {
        refusal = HttpResponse::Text(400, "bad type\n");
        return false;
    }
    query.plugin = type.empty() ? std::string() : PluginOfTestType(type);
    query.instance = request.Param("instance");
    if (query.instance.size() > kMaxInstanceParam) {
        refusal = HttpResponse::Text(400, "bad instance\n");
        return false;
    }
    long long number = 0;
    // testid and before are only set when present. The range 1..LLONG_MAX given to ParseInt turns
    // 0, negatives and non-numbers into a 400, so any value stored in query is positive.
    if (request.HasParam("testid")) {
        if (!ParseInt(request.Param("testid"), 1, LLONG_MAX, number)) {
            refusal = HttpResponse::Text(400, "bad testid\n");
            return false;
        }
        query.testId = number;
    }
    if (request.HasParam("before")) {
        if (!ParseInt(request.Param("before"), 1, LLONG_MAX, number)) {
            refusal = HttpResponse::Text(400, "bad before\n");
            return false;
        }
        query.beforeId = number;
    }
    return true;
}

// The filtered list of an export, oldest first, each read up to its summary.
bool ExportQuery(const HttpRequest& request, ReportQuery& query, HttpResponse& refusal)
{
    // type is only needed by the list page. An export sets no limit and no newestFirst, so it
    // covers the whole filtered store, not one page of it.
    std::string type;
    if (!ReadFilters(request, query, type, refusal)) return false;
    query.bodyPrefix = kSummaryPrefixBytes;
    return true;
}

class ReportBrowserResponder : public Responder {
public:
    const char* Name() const override { return "report browser"; }

    bool Start(ServerContext& context, std::string&) override
    {
        const ServerOptions* options = &context.Options();
        ReportStore* store = &context.Reports();
        HttpServer& http = context.Http();
        // Every report route passes this gate first.
        auto guarded = [options](auto handler) {
            return [options, handler](const HttpRequest& request) {
                // The peer address is checked before Host, so a peer that is not allowed gets the
                // address refusal whatever Host it sends. Both checks must pass before the handler
                // runs.
                if (!MayReadReports(*options, request.peerAddress))
                    return HttpResponse::Text(403, "Forbidden: stored reports are shown to loopback clients and to "
                                                   "those named by --reports-allow (TARN_TESTSERVER_REPORTS_ALLOW)\n");
                if (!NamesThisServer(*options, request.Header("Host")))
                    return HttpResponse::Text(403, "Forbidden: unknown host name; name it with --allow-host "
                                                   "(TARN_TESTSERVER_ALLOW_HOSTS)\n");
                return handler(request);
            };
        };

        // These two redirects are registered without the gate, so anyone can reach them.
        http.AddRoute("GET", "/", [](const HttpRequest&) { return Redirect("/vantor/index.html"); });
        http.AddRoute("GET", "/tarnserver", [](const HttpRequest&) { return Redirect("/tarnserver/"); });

        http.AddRoute("GET", "/tarnserver/", guarded([store](const HttpRequest& request) {
                          ReportListPage page;
                          ReportQuery query;
                          HttpResponse refusal;
                          if (!ReadFilters(request, query, page.type, refusal)) return refusal;
                          page.testId = query.testId;
                          page.instance = query.instance;
                          query.newestFirst = true;
                          query.limit = kReportsPerPage + 1;  // one more tells whether there are older ones
                          query.bodyPrefix = kSummaryPrefixBytes;
                          page.reports = store->Find(query);
                          // A full page plus one means older reports exist. The extra entry is
                          // dropped, and the id of the last kept entry (the oldest shown) becomes
                          // olderBefore. The Older link passes it back as before for the next
                          // page.
                          if (page.reports.size() > static_cast<size_t>(kReportsPerPage)) {
                              page.reports.pop_back();
                              page.olderBefore = page.reports.back().id;
                          }
                          // Both counts cover the whole store, not the filtered list, so the
                          // navigation links show totals.
                          page.pluginCounts = store->PluginCounts();
                          page.instanceCounts = store->InstanceCounts();
                          return Page(RenderReportList(page));
                      }));

        http.AddRoute("GET", "/tarnserver/reports.css",
                      guarded([](const HttpRequest&) { return Data(ReportBrowserCss(), "text/css; charset=utf-8"); }));

        http.AddRoute(
            "GET", "/tarnserver/reports.csv", guarded([store](const HttpRequest& request) {
                ReportQuery query;
                HttpResponse refusal;
                if (!ExportQuery(request, query, refusal)) return refusal;
                HttpResponse response = StreamedData(
                    [store, query](const BodyWriter& write) {
                        if (!write(ReportsCsvHeader())) return;
                        // Each row's write result is handed back to ForEach, so a failed write can
                        // end the walk.
                        store->ForEach(query, [&](const StoredReport& report) { return write(ReportCsvRow(report)); });
                    },
                    "text/csv; charset=utf-8");
                response.headers.emplace_back("Content-Disposition", "attachment; filename=\"tarn-reports.csv\"");
                return response;
            }));

        http.AddRoute("GET", "/tarnserver/reports.json", guarded([store](const HttpRequest& request) {
                          ReportQuery query;
                          HttpResponse refusal;
                          if (!ExportQuery(request, query, refusal)) return refusal;
                          return StreamedData(
                              [store, query](const BodyWriter& write) {
                                  // first decides each separator. The first entry opens the array
                                  // with "[\n ", and later ones start with ",\n ". With two
                                  // reports A and B the output is "[\n A,\n B\n]\n"; with none it
                                  // is "[]\n". After a failed write ok stays false, and no closing
                                  // text is sent.
                                  bool first = true;
                                  bool ok = true;
                                  store->ForEach(query, [&](const StoredReport& report) {
                                      ok = write((first ? "[\n " : ",\n ") + ReportJsonEntry(report));
                                      first = false;
                                      return ok;
                                  });
                                  if (ok) write(first ? "[]\n" : "\n]\n");
                              },
                              "application/json");
                      }));

        // Every report with its whole body, for tests and scripts.
        http.AddRoute("GET", "/tarnserver/reports", guarded([store](const HttpRequest& request) {
                          // testId stays 0 when the parameter is absent, and WriteReportsJson gets
                          // it as it stands.
                          long long testId = 0;
                          if (request.HasParam("testid") && !ParseInt(request.Param("testid"), 1, LLONG_MAX, testId))
                              return HttpResponse::Text(400, "bad testid\n");
                          return StreamedData(
                              [store, testId](const BodyWriter& write) { WriteReportsJson(*store, testId, write); },
                              "application/json");
                      }));

        // "/tarnserver/reports/ID": the exact body; "ID.html": the report laid out.
        auto wholeLoads = std::make_shared<LoadSlots>(kWholeBodyLoads);
        http.AddPrefixRoute("GET", "/tarnserver/reports/", guarded([store, wholeLoads](const HttpRequest& request) {
                                // sizeof the literal minus its terminator is the prefix length.
                                // The prefix route only matches paths that start with it, so
                                // substr's offset is in range.
                                std::string name = request.path.substr(sizeof "/tarnserver/reports/" - 1);
                                static const std::string kHtml = ".html";
                                // The size must exceed the suffix's size, so a bare ".html" is not
                                // treated as a page. It falls through to ParseInt and gets a 400.
                                bool html = name.size() > kHtml.size() &&
                                            name.compare(name.size() - kHtml.size(), kHtml.size(), kHtml) == 0;
                                if (html) name.resize(name.size() - kHtml.size());
                                long long id = 0;
                                if (!ParseInt(name, 1, LLONG_MAX, id))
                                    return HttpResponse::Text(400, "bad report id\n");
                                if (html) {
                                    // The slot is held until this block returns, so it covers both
                                    // loading the whole body and rendering it. With every slot
                                    // taken, the client gets a 503 and is asked to retry after one
                                    // second.
                                    LoadSlots::Slot slot(*wholeLoads);
                                    if (!slot) {
                                        HttpResponse busy = HttpResponse::Text(503, "busy: too many report pages at once\n");
                                        busy.headers.emplace_back("Retry-After", "1");
                                        return busy;
                                    }
                                    auto report = store->Get(id);
                                    if (!report) return HttpResponse::Text(404, "no such report\n");
                                    return Page(RenderReportPage(*report));
                                }
                                // The exact body, a slice at a time.
                                auto first = store->GetSlice(id, 0, kBodySlice);
                                if (!first) return HttpResponse::Text(404, "no such report\n");
                                // A body that fits in one slice goes out as a plain response. Only
                                // longer bodies are streamed.
                                if (first->bodyBytes <= kBodySlice)
                                    return Data(std::move(first->body), "application/octet-stream");
                                return StreamedData(
                                    [store, id, slice = std::move(first->body)](const BodyWriter& write) {
                                        size_t sent = slice.size();
                                        if (!write(slice)) return;
                                        while (true) {
                                            auto next = store->GetSlice(id, sent, kBodySlice);
                                            if (!next || next->body.empty() || !write(next->body)) return;
                                            sent += next->body.size();
                                        }
                                    },
                                    "application/octet-stream");
                            }));
        // Start never fails, so the error string is never set.
        return true;
    }

    void Stop() override {}
};

}  // namespace

// Each call makes a new responder. Its routes exist only after Start has run with a context.
std::unique_ptr<Responder> MakeReportBrowserResponder()
{
    return std::make_unique<ReportBrowserResponder>();
}

}  // namespace tarnserver
