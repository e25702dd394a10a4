// Stored test reports (SQLite). Bodies are kept byte for byte as received.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace tarnserver {

struct StoredReport {
    int64_t id = 0;         // the "mssid=" given back
    int64_t testId = 0;     // the "testid=" given back
    std::string received;   // UTC, ISO 8601
    std::string peer;       // client address
    std::string path;       // request target
    std::string plugin;     // "plugin=" of the body, for listings
    std::string sessionId;  // "sid=" of the body
    std::string body;       // the whole body, or its first bytes when a query asks so
    size_t bodyBytes = 0;   // length of the whole body
    bool joinTest = true;   // false: the body's "testid=" is not honoured, the report starts its own test
};

struct ReportQuery {
    std::string plugin;    // empty: every plugin
    int64_t testId = 0;    // 0: every test
    int64_t beforeId = 0;  // 0: no bound; else only ids below it
    int64_t limit = -1;    // -1: no limit
    bool newestFirst = false;
    size_t bodyPrefix = 0;  // 0: whole bodies; else at most that many bytes of each
};

class ReportStore {
public:
    ReportStore() = default;
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Opens or creates the database; false with a message in error.
    bool Open(const std::string& file, std::string& error);
    void Close();

    // Stores a report; fills id and testId. The test id is the body's own
    // "testid=" when it carries a positive one (reports of one test share it),
    // else the new report id.
    bool Add(StoredReport& report, std::string& error);
    std::vector<StoredReport> List(int64_t testId = 0) const;
    std::optional<StoredReport> Get(int64_t id) const;
    std::vector<StoredReport> Find(const ReportQuery& query) const;
    // Hands the rows of a query to visit one by one (false stops); the store
    // stays locked meanwhile, so visit must not call back into it.
    void ForEach(const ReportQuery& query, const std::function<bool(const StoredReport&)>& visit) const;
    // Number of stored reports per plugin, by plugin name.
    std::vector<std::pair<std::string, int64_t>> PluginCounts() const;

private:
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// The positive "testid=" a report body names, else 0.
int64_t ClaimedTestId(const std::string& body);

// Value of the first "key=" pair of a form body, %-decoded; "" when absent.
std::string FormValue(const std::string& body, const std::string& key);

// JSON text for the listings; bytes of 0x80 and above are written as \u00XX
// (Latin-1), so the exact bytes can be read back.
std::string JsonString(const std::string& bytes);
std::string ReportsToJson(const std::vector<StoredReport>& reports);

}  // namespace tarnserver
