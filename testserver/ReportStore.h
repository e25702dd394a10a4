// Stored test reports. Bodies are kept byte for byte as received. The store is
// a SQLite file by default; a PostgreSQL database lets several servers share
// one store. Listings read in short pages, so a long export never holds a
// lock that a report post waits for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnserver {

struct StoredReport {
    int64_t id = 0;         // the "mssid=" given back; unique over every server on one store
    int64_t testId = 0;     // the "testid=" given back
    std::string received;   // UTC, ISO 8601
    std::string peer;       // client address
    std::string path;       // request target
    std::string plugin;     // "plugin=" of the body, for listings
    std::string sessionId;  // "sid=" of the body
    std::string instance;   // the server that took the report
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
    std::string instance;   // empty: every instance
    int64_t afterId = 0;    // 0: no bound; else only ids above it
};

// Retention: what the store keeps. 0 turns a bound off.
struct RetentionSettings {
    int64_t maxAgeSeconds = 90LL * 24 * 3600;
    int64_t maxTotalBytes = 1LL << 30;  // sum of body lengths
    int intervalMs = 60000;             // how often age retention runs
};

struct StoreTotals {
    int64_t reports = 0;
    int64_t bytes = 0;
};

// What one database offers the store. Every call is safe from any thread.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    // Connects and creates or upgrades the schema; false with a message.
    virtual bool Open(std::string& error) = 0;
    virtual int SchemaVersion() = 0;
    // Inserts report (received, unix time and the claimed test id set); fills
    // id and testId.
    virtual bool Insert(StoredReport& report, int64_t receivedUnix, int64_t claimedTestId, std::string& error) = 0;
    // Up to maxRows rows of query in id order (query.limit ignored).
    virtual bool ReadPage(const ReportQuery& query, size_t maxRows, std::vector<StoredReport>& rows) = 0;
    // One report, its body cut to bodyBytes bytes from offset (0: all of it).
    virtual std::optional<StoredReport> Get(int64_t id, size_t offset, size_t bodyBytes) = 0;
    // Reports per value of "plugin" or "instance".
    virtual std::vector<std::pair<std::string, int64_t>> CountBy(bool instance) = 0;
    virtual StoreTotals Totals() = 0;
    // Deletes the oldest reports received before cutoffUnix (0: none) and, past
    // that, the oldest until the bodies total at most maxBytes (0: no bound).
    // Several servers may call it at once; each row goes once.
    virtual bool Prune(int64_t cutoffUnix, int64_t maxBytes, StoreTotals& removed) = 0;
};

std::unique_ptr<StoreBackend> MakeSqliteBackend(const std::string& file);
// Empty when this build has no PostgreSQL client.
std::unique_ptr<StoreBackend> MakePostgresBackend(const std::string& conninfo);
// "postgresql://" and "postgres://" name PostgreSQL; "sqlite:PATH" and any
// other text a SQLite file.
bool IsPostgresLocation(const std::string& location);

// Written after each store write: seconds from start to commit.
using StoreWriteObserver = std::function<void(double seconds, bool stored)>;

class ReportStore {
public:
    ReportStore() = default;
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Opens or creates the store at location (a path, "sqlite:PATH" or a
    // postgresql:// URI); false with a message in error.
    bool Open(const std::string& location, std::string& error);
    // Starts age retention in the background and size retention on insert.
    void SetRetention(const RetentionSettings& retention);
    // The instance name stored with reports that name none.
    void SetInstance(const std::string& instance);
    void SetWriteObserver(StoreWriteObserver observer);
    void Close();
    bool IsOpen() const;
    int SchemaVersion() const;

    // Stores a report; fills id and testId. The test id is the body's own
    // "testid=" when it carries a positive one (reports of one test share it),
    // else the new report id.
    bool Add(StoredReport& report, std::string& error);
    std::vector<StoredReport> List(int64_t testId = 0) const;
    std::optional<StoredReport> Get(int64_t id) const;
    // Part of one body: up to bytes bytes from offset; nullopt when no report.
    std::optional<StoredReport> GetSlice(int64_t id, size_t offset, size_t bytes) const;
    std::vector<StoredReport> Find(const ReportQuery& query) const;
    // Hands the rows of a query to visit one by one (false stops). Rows are
    // read a page at a time and no lock is held while visit runs, so visit may
    // be slow (a client reading an export) and may call back into the store.
    void ForEach(const ReportQuery& query, const std::function<bool(const StoredReport&)>& visit) const;
    // Number of stored reports per plugin, by plugin name.
    std::vector<std::pair<std::string, int64_t>> PluginCounts() const;
    std::vector<std::pair<std::string, int64_t>> InstanceCounts() const;
    StoreTotals Totals() const;
    // Runs retention now; the rows and bytes it removed.
    StoreTotals Prune();

private:
    void RetentionLoop();
    void StopRetention();

    std::unique_ptr<StoreBackend> backend_;
    mutable std::mutex settingsMutex_;
    RetentionSettings retention_{0, 0, 60000};
    std::string instance_;
    StoreWriteObserver observer_;

    std::mutex retentionMutex_;
    std::condition_variable retentionWake_;
    bool retentionStop_ = false;
    std::thread retentionThread_;
};

// The positive "testid=" a report body names, else 0.
int64_t ClaimedTestId(const std::string& body);

// Value of the first "key=" pair of a form body, %-decoded; "" when absent.
std::string FormValue(const std::string& body, const std::string& key);

// JSON text for the listings; bytes of 0x80 and above are written as \u00XX
// (Latin-1), so the exact bytes can be read back.
std::string JsonString(const std::string& bytes);
// One object of the full listing, bodies included.
std::string ReportJson(const StoredReport& report);
std::string ReportsToJson(const std::vector<StoredReport>& reports);
// The full listing written piece by piece to write (false stops).
void WriteReportsJson(const ReportStore& store, int64_t testId, const std::function<bool(const std::string&)>& write);

}  // namespace tarnserver
