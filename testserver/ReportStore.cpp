/*
 * Wraps a StoreBackend picked from the location text (PostgreSQL or SQLite) and adds the
 * store-wide rules: it stamps each report with its receipt time and instance, applies retention
 * from a background thread and after large inserts, and reads listings in keyset pages through
 * ForEach, on which Find, List and WriteReportsJson are built. Settings (retention, instance,
 * observer) are guarded by settingsMutex_ and copied out before any backend call, while
 * retentionMutex_ guards only the thread's stop flag. Open must come before SetRetention, or no
 * retention runs. The file also holds the form parsing and JSON/Base64 helpers used for the
 * exports.
 */
#include "testserver/ReportStore.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "testserver/HttpServer.h"

namespace tarnserver {

namespace {

std::string UtcText(std::time_t when)
{
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[32];
    // The formatted text is 20 characters, well inside the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Rows per page of a listing: whole bodies may be large, so one at a time.
size_t PageRows(const ReportQuery& query)
{
    // With bodyPrefix 0 each row carries its whole body, so pages hold one row; cut bodies allow
    // 64.
    return query.bodyPrefix == 0 ? 1 : 64;
}

}  // namespace

bool IsPostgresLocation(const std::string& location)
{
    // rfind with position 0 only matches at the start, so this is a prefix test.
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

ReportStore::~ReportStore()
{
    Close();
}

bool ReportStore::Open(const std::string& location, std::string& error)
{
    // A second Open keeps the current backend and ignores the new location.
    if (backend_) return true;
    std::unique_ptr<StoreBackend> backend;
    if (IsPostgresLocation(location)) {
        backend = MakePostgresBackend(location);
        if (!backend) {
            error = "this build has no PostgreSQL support";
            return false;
        }
    } else {
        // Strips the 7-character "sqlite:" prefix, so "sqlite:reports.db" opens "reports.db"; any
        // other text is used as the file as it stands.
        backend = MakeSqliteBackend(location.rfind("sqlite:", 0) == 0 ? location.substr(7) : location);
    }
    // On failure the new backend is dropped and the store stays closed.
    if (!backend->Open(error)) return false;
    backend_ = std::move(backend);
    return true;
}

void ReportStore::SetRetention(const RetentionSettings& retention)
{
    // The old thread must be joined first: assigning over a joinable std::thread terminates the
    // program, and two loops would prune twice.
    StopRetention();
    {
        std::lock_guard lock(settingsMutex_);
        retention_ = retention;
    }
    // Without an open backend the settings are kept, but nothing is pruned and no thread starts.
    if (!backend_) return;
    Prune();
    if (retention.maxAgeSeconds > 0 || retention.maxTotalBytes > 0) {
        std::lock_guard lock(retentionMutex_);
        // StopRetention left the flag true, so it must be reset before the new loop starts.
        retentionStop_ = false;
        retentionThread_ = std::thread([this] { RetentionLoop(); });
    }
}

void ReportStore::SetInstance(const std::string& instance)
{
    std::lock_guard lock(settingsMutex_);
    instance_ = instance;
}

void ReportStore::SetWriteObserver(StoreWriteObserver observer)
{
    std::lock_guard lock(settingsMutex_);
    observer_ = std::move(observer);
}

void ReportStore::RetentionLoop()
{
    std::unique_lock lock(retentionMutex_);
    while (!retentionStop_) {
        int interval = 60000;
        {
            std::lock_guard settings(settingsMutex_);
            // The interval is read again on every turn; a value of 0 or below falls back to one
            // minute.
            interval = retention_.intervalMs > 0 ? retention_.intervalMs : 60000;
        }
        // The predicate covers spurious wakeups and a stop that was set before the wait began.
        retentionWake_.wait_for(lock, std::chrono::milliseconds(interval), [this] { return retentionStop_; });
        if (retentionStop_) break;
        // The lock is released while pruning, so StopRetention can set the flag without waiting
        // for a slow Prune.
        lock.unlock();
        Prune();
        lock.lock();
    }
}

void ReportStore::StopRetention()
{
    {
        std::lock_guard lock(retentionMutex_);
        retentionStop_ = true;
    }
    retentionWake_.notify_all();
    if (retentionThread_.joinable()) retentionThread_.join();
}

void ReportStore::Close()
{
    StopRetention();
    // The thread is stopped before the backend goes away, so it cannot prune through a freed
    // pointer.
    backend_.reset();
}

bool ReportStore::IsOpen() const
{
    return backend_ != nullptr;
}

int ReportStore::SchemaVersion() const
{
    return backend_ ? backend_->SchemaVersion() : 0;
}

StoreTotals ReportStore::Prune()
{
    StoreTotals removed;
    if (!backend_) return removed;
    RetentionSettings retention;
    {
        std::lock_guard lock(settingsMutex_);
        retention = retention_;
    }
    if (retention.maxAgeSeconds <= 0 && retention.maxTotalBytes <= 0) return removed;
    // With maxAgeSeconds 3600 the cutoff is one hour before now; 0 tells the backend there is no
    // age bound.
    int64_t cutoff =
        retention.maxAgeSeconds > 0 ? static_cast<int64_t>(std::time(nullptr)) - retention.maxAgeSeconds : 0;
    if (!backend_->Prune(cutoff, retention.maxTotalBytes, removed))
        std::fprintf(stderr, "tarn-testserver: retention failed\n");
    return removed;
}

int64_t ClaimedTestId(const std::string& body)
{
    const std::string testid = FormValue(body, "testid");
    // Caps the value at 18 digits, so stoll cannot overflow, and requires a leading digit, so
    // "-5", "+5" and " 5" all give 0. "42x" still gives 42, because stoll stops at the first
    // non-digit.
    if (testid.empty() || testid.size() >= 19 || !std::isdigit(static_cast<unsigned char>(testid[0]))) return 0;
    return std::stoll(testid);
}

bool ReportStore::Add(StoredReport& report, std::string& error)
{
    if (!backend_) {
        error = "report store not open";
        return false;
    }
    auto started = std::chrono::steady_clock::now();
    std::time_t now = std::time(nullptr);
    // A preset received time is kept.
    if (report.received.empty()) report.received = UtcText(now);
    // When joinTest is false, the claim is dropped and the backend starts a new test.
    const int64_t claimed = report.joinTest ? ClaimedTestId(report.body) : 0;
    int64_t maxBytes = 0;
    StoreWriteObserver observer;
    {
        // The settings are copied under the lock, so the slow Insert runs without holding
        // settingsMutex_.
        std::lock_guard lock(settingsMutex_);
        if (report.instance.empty()) report.instance = instance_;
        maxBytes = retention_.maxTotalBytes;
        observer = observer_;
    }
    bool stored = backend_->Insert(report, static_cast<int64_t>(now), claimed, error);
    // The observer time covers stamping and the insert, but not the size prune that follows.
    if (observer) observer(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), stored);
    // Size retention right away, so a flood cannot outgrow the bound between two runs.
    if (stored && maxBytes > 0 && backend_->Totals().bytes > maxBytes) Prune();
    return stored;
}

std::vector<StoredReport> ReportStore::List(int64_t testId) const
{
    ReportQuery query;
    query.testId = testId;
    return Find(query);
}

std::vector<StoredReport> ReportStore::Find(const ReportQuery& query) const
{
    std::vector<StoredReport> reports;
    ForEach(query, [&](const StoredReport& report) {
        reports.push_back(report);
        return true;
    });
    return reports;
}

void ReportStore::ForEach(const ReportQuery& query, const std::function<bool(const StoredReport&)>& visit) const
{
    if (!backend_) return;
    ReportQuery page = query;
    // A limit of -1 never reaches 0, so the loop runs until a short or empty page.
    int64_t left = query.limit;
    std::vector<StoredReport> rows;
    while (left != 0) {
        size_t want = PageRows(query);
        // With limit 100 and a body prefix, the first page asks for 64 rows and the second for 36.
        if (left > 0 && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
        rows.clear();
        // A read failure ends the walk just as the end of the data does, with no signal to the
        // caller.
        if (!backend_->ReadPage(page, want, rows) || rows.empty()) return;
        for (const StoredReport& row : rows)
            if (!visit(row)) return;
        if (left > 0) left -= static_cast<int64_t>(rows.size());
        // Keyset paging resumes after the last id seen, so rows inserted meanwhile neither shift
        // nor repeat rows.
        if (query.newestFirst)
            page.beforeId = rows.back().id;
        else
            page.afterId = rows.back().id;
        // A page shorter than asked for is the last one.
        if (rows.size() < want) return;
    }
}

std::vector<std::pair<std::string, int64_t>> ReportStore::PluginCounts() const
{
    return backend_ ? backend_->CountBy(false) : std::vector<std::pair<std::string, int64_t>>{};
}

std::vector<std::pair<std::string, int64_t>> ReportStore::InstanceCounts() const
{
    return backend_ ? backend_->CountBy(true) : std::vector<std::pair<std::string, int64_t>>{};
}

StoreTotals ReportStore::Totals() const
{
    return backend_ ? backend_->Totals() : StoreTotals{};
}

std::optional<StoredReport> ReportStore::Get(int64_t id) const
{
    // Offset 0 and length 0 ask the backend for the whole body.
    return backend_ ? backend_->Get(id, 0, 0) : std::nullopt;
}

std::optional<StoredReport> ReportStore::GetSlice(int64_t id, size_t offset, size_t bytes) const
{
    return backend_ ? backend_->Get(id, offset, bytes) : std::nullopt;
}

std::string FormValue(const std::string& body, const std::string& key)
{
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        // A pair without '=' before the next '&' is skipped. For body "plugin=a&sid=b%20c" and key
        // "sid", this returns "b c".
        size_t eq = body.find('=', start);
        if (eq != std::string::npos && eq < end && body.compare(start, eq - start, key) == 0 &&
            eq - start == key.size())
            return UrlDecode(body.substr(eq + 1, end - eq - 1), true);
        start = end + 1;
    }
    return {};
}

std::string JsonString(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

namespace {

std::string Base64(const std::string& bytes)
{
    // Base64 needs 4 characters per started 3-byte group, plus 1 for the NUL that EVP_EncodeBlock
    // writes. For 5 bytes that is 9, and the result is resized to the 8 characters returned.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

std::string ReportJson(const StoredReport& r)
{
    // The body appears twice: as escaped text for reading, and as Base64 for exact bytes.
    return "{\"mssid\": " + std::to_string(r.id) + ", \"testid\": " + std::to_string(r.testId) +
           ", \"received\": " + JsonString(r.received) + ", \"peer\": " + JsonString(r.peer) +
           ", \"path\": " + JsonString(r.path) + ", \"plugin\": " + JsonString(r.plugin) +
           ", \"sid\": " + JsonString(r.sessionId) + ", \"instance\": " + JsonString(r.instance) +
           ", \"length\": " + std::to_string(r.body.size()) + ", \"body\": " + JsonString(r.body) +
           ", \"body_base64\": " + JsonString(Base64(r.body)) + "}";
}

std::string ReportsToJson(const std::vector<StoredReport>& reports)
{
    std::string out = "[";
    for (size_t i = 0; i < reports.size(); ++i)
        out += (i ? ",\n " : "\n ") + ReportJson(reports[i]);
    // An empty list gives "[]\n".
    out += reports.empty() ? "]\n" : "\n]\n";
    return out;
}

void WriteReportsJson(const ReportStore& store, int64_t testId, const std::function<bool(const std::string&)>& write)
{
    ReportQuery query;
    query.testId = testId;
    bool first = true;
    bool ok = true;
    store.ForEach(query, [&](const StoredReport& report) {
        // A false from write stops ForEach, and the closing bracket is then left out.
        ok = write((first ? "[\n " : ",\n ") + ReportJson(report));
        first = false;
        return ok;
    });
    // If no row was visited, first is still true and an empty array is written.
    if (ok) write(first ? "[]\n" : "\n]\n");
}

}  // namespace tarnserver
