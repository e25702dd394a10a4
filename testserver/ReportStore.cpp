#include "testserver/ReportStore.h"

#include <sqlite3.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

#include "testserver/HttpServer.h"

namespace tarnserver {

namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
}

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    int length = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(length)) : std::string();
}

StoredReport ReadRow(sqlite3_stmt* statement)
{
    StoredReport report;
    report.id = sqlite3_column_int64(statement, 0);
    report.testId = sqlite3_column_int64(statement, 1);
    report.received = ColumnText(statement, 2);
    report.peer = ColumnText(statement, 3);
    report.path = ColumnText(statement, 4);
    report.plugin = ColumnText(statement, 5);
    report.sessionId = ColumnText(statement, 6);
    report.body = ColumnText(statement, 7);
    report.bodyBytes = static_cast<size_t>(sqlite3_column_int64(statement, 8));
    return report;
}

std::string UtcNow()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

constexpr const char* kColumns = "id, testid, received, peer, path, plugin, sid, body, length(body)";

}  // namespace

ReportStore::~ReportStore()
{
    Close();
}

bool ReportStore::Open(const std::string& file, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (db_) return true;
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // A listing in another process may read while the server writes.
    sqlite3_busy_timeout(db_, 5000);
    static const char* const kSetup[] = {
        "PRAGMA journal_mode=WAL",
        "CREATE TABLE IF NOT EXISTS reports ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " testid INTEGER NOT NULL,"
        " received TEXT NOT NULL,"
        " peer TEXT NOT NULL,"
        " path TEXT NOT NULL,"
        " plugin TEXT NOT NULL,"
        " sid TEXT NOT NULL,"
        " body BLOB NOT NULL)",
        "CREATE INDEX IF NOT EXISTS reports_testid ON reports(testid)",
    };
    for (const char* sql : kSetup) {
        Statement statement = Prepare(db_, sql);
        int rc = statement ? sqlite3_step(statement.get()) : SQLITE_ERROR;
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            error = "cannot set up " + file + ": " + sqlite3_errmsg(db_);
            statement.reset();
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
    }
    return true;
}

void ReportStore::Close()
{
    std::lock_guard lock(mutex_);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

int64_t ClaimedTestId(const std::string& body)
{
    const std::string testid = FormValue(body, "testid");
    if (testid.empty() || testid.size() >= 19 || !std::isdigit(static_cast<unsigned char>(testid[0]))) return 0;
    return std::stoll(testid);
}

bool ReportStore::Add(StoredReport& report, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!db_) {
        error = "report store not open";
        return false;
    }
    if (report.received.empty()) report.received = UtcNow();
    const int64_t claimed = report.joinTest ? ClaimedTestId(report.body) : 0;

    // Insert and fix the test id in one transaction so a reader never sees 0.
    Statement begin = Prepare(db_, "BEGIN IMMEDIATE");
    if (!begin || sqlite3_step(begin.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    auto rollback = [&] {
        error = sqlite3_errmsg(db_);
        if (Statement undo = Prepare(db_, "ROLLBACK")) sqlite3_step(undo.get());
        return false;
    };
    Statement insert = Prepare(
        db_, "INSERT INTO reports (testid, received, peer, path, plugin, sid, body) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return rollback();
    sqlite3_bind_int64(insert.get(), 1, claimed);
    sqlite3_bind_text(insert.get(), 2, report.received.data(), static_cast<int>(report.received.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 3, report.peer.data(), static_cast<int>(report.peer.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 4, report.path.data(), static_cast<int>(report.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 5, report.plugin.data(), static_cast<int>(report.plugin.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 6, report.sessionId.data(), static_cast<int>(report.sessionId.size()),
                      SQLITE_TRANSIENT);
    // A blob, not text: the body may hold any byte, including NUL.
    sqlite3_bind_blob64(insert.get(), 7, report.body.data(), report.body.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return rollback();
    report.id = sqlite3_last_insert_rowid(db_);
    report.testId = claimed > 0 ? claimed : report.id;
    if (claimed <= 0) {
        Statement update = Prepare(db_, "UPDATE reports SET testid = ? WHERE id = ?");
        if (!update) return rollback();
        sqlite3_bind_int64(update.get(), 1, report.testId);
        sqlite3_bind_int64(update.get(), 2, report.id);
        if (sqlite3_step(update.get()) != SQLITE_DONE) return rollback();
    }
    Statement commit = Prepare(db_, "COMMIT");
    if (!commit || sqlite3_step(commit.get()) != SQLITE_DONE) return rollback();
    return true;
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
    std::lock_guard lock(mutex_);
    if (!db_) return;
    // substr counts bytes on a blob.
    std::string sql = std::string("SELECT id, testid, received, peer, path, plugin, sid,"
                                  " CASE WHEN ?1 > 0 THEN substr(body, 1, ?1) ELSE body END, length(body)"
                                  " FROM reports WHERE (?2 IS NULL OR plugin = ?2) AND (?3 = 0 OR testid = ?3)"
                                  " AND (?4 = 0 OR id < ?4) ORDER BY id ") +
                      (query.newestFirst ? "DESC" : "ASC") + " LIMIT ?5";
    Statement select = Prepare(db_, sql.c_str());
    if (!select) return;
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(query.bodyPrefix));
    if (query.plugin.empty())
        sqlite3_bind_null(select.get(), 2);
    else
        sqlite3_bind_text(select.get(), 2, query.plugin.data(), static_cast<int>(query.plugin.size()),
                          SQLITE_TRANSIENT);
    sqlite3_bind_int64(select.get(), 3, query.testId);
    sqlite3_bind_int64(select.get(), 4, query.beforeId);
    sqlite3_bind_int64(select.get(), 5, query.limit);
    while (sqlite3_step(select.get()) == SQLITE_ROW)
        if (!visit(ReadRow(select.get()))) break;
}

std::vector<std::pair<std::string, int64_t>> ReportStore::PluginCounts() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, int64_t>> counts;
    if (!db_) return counts;
    Statement select = Prepare(db_, "SELECT plugin, COUNT(*) FROM reports GROUP BY plugin ORDER BY plugin");
    if (!select) return counts;
    while (sqlite3_step(select.get()) == SQLITE_ROW)
        counts.emplace_back(ColumnText(select.get(), 0), sqlite3_column_int64(select.get(), 1));
    return counts;
}

std::optional<StoredReport> ReportStore::Get(int64_t id) const
{
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    std::string sql = std::string("SELECT ") + kColumns + " FROM reports WHERE id = ?";
    Statement select = Prepare(db_, sql.c_str());
    if (!select) return std::nullopt;
    sqlite3_bind_int64(select.get(), 1, id);
    if (sqlite3_step(select.get()) != SQLITE_ROW) return std::nullopt;
    return ReadRow(select.get());
}

std::string FormValue(const std::string& body, const std::string& key)
{
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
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
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

std::string ReportsToJson(const std::vector<StoredReport>& reports)
{
    std::string out = "[";
    for (size_t i = 0; i < reports.size(); ++i) {
        const StoredReport& r = reports[i];
        out += i ? ",\n " : "\n ";
        out += "{\"mssid\": " + std::to_string(r.id) + ", \"testid\": " + std::to_string(r.testId) +
               ", \"received\": " + JsonString(r.received) + ", \"peer\": " + JsonString(r.peer) +
               ", \"path\": " + JsonString(r.path) + ", \"plugin\": " + JsonString(r.plugin) +
               ", \"sid\": " + JsonString(r.sessionId) + ", \"length\": " + std::to_string(r.body.size()) +
               ", \"body\": " + JsonString(r.body) + ", \"body_base64\": " + JsonString(Base64(r.body)) + "}";
    }
    out += reports.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace tarnserver
