// The report store in a SQLite file. Writes go through one connection and
// reads through another; in WAL mode a reader never waits for a writer, so a
// listing and a report post go side by side. Several servers may open one file.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "testserver/ReportStore.h"

namespace tarnserver {

namespace {

// Highest schema step here; Migrate refuses a file with a higher version.
constexpr int kSchemaVersion = 2;

// Finalizes a statement when it goes out of scope, so every early return releases it.
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Closes a connection when a Db is reset, as OpenConnection does on failure.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A null Statement on failure; the reason stays on db for sqlite3_errmsg, which the callers' error
// paths read.
Statement Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
}

// Runs one statement that returns no rows the caller needs.
bool Exec(sqlite3* db, const char* sql)
{
    Statement statement = Prepare(db, sql);
    if (!statement) return false;
    int rc = sqlite3_step(statement.get());
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(statement.get());
    return rc == SQLITE_DONE;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the string built from
// "reports" in Migrate may go away right after. The explicit length keeps NUL bytes.
void BindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Empty becomes NULL, which ReadPage reads as no filter on that column.
void BindOptionalText(sqlite3_stmt* statement, int index, const std::string& text)
{
    if (text.empty())
        sqlite3_bind_null(statement, index);
    else
        BindText(statement, index, text);
}

// Reads any column as raw bytes, so text and blob alike keep NUL bytes; NULL or a zero-length
// value gives an empty string.
std::string ColumnText(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    int length = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(length)) : std::string();
}

// Column order matches the selects in ReadPage and Get: body, possibly cut, at 8 and the full
// stored size at 9.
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
    report.instance = ColumnText(statement, 7);
    report.body = ColumnText(statement, 8);
    report.bodyBytes = static_cast<size_t>(sqlite3_column_int64(statement, 9));
    return report;
}

// Schema steps; step n takes a store from version n-1 to n. Version 1 is the
// layout of the first releases, which had no version table.
const char* const kStep1[] = {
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
// Runs only on a version 1 store, since SQLite's ADD COLUMN has no IF NOT EXISTS and this CREATE
// TABLE fails if the table exists. strftime yields NULL for text it cannot parse, and coalesce
// turns that into 0.
const char* const kStep2[] = {
    "ALTER TABLE reports ADD COLUMN instance TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE reports ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE reports ADD COLUMN received_unix INTEGER NOT NULL DEFAULT 0",
    "UPDATE reports SET bytes = length(body),"
    " received_unix = coalesce(CAST(strftime('%s', received) AS INTEGER), 0)",
    "CREATE INDEX IF NOT EXISTS reports_plugin ON reports(plugin, id)",
    "CREATE INDEX IF NOT EXISTS reports_instance ON reports(instance, id)",
    "CREATE INDEX IF NOT EXISTS reports_received ON reports(received_unix)",
    "CREATE TABLE store_totals (one INTEGER PRIMARY KEY CHECK (one = 1),"
    " reports INTEGER NOT NULL, bytes INTEGER NOT NULL)",
    "INSERT INTO store_totals SELECT 1, count(*), coalesce(sum(bytes), 0) FROM reports",
};

// Open must succeed before any other call, since the others use read_ and write_ without checking
// them.
class SqliteBackend : public StoreBackend {
public:
    explicit SqliteBackend(std::string file) : file_(std::move(file)) {}

    // Order matters: the read-only connection can neither create the file nor its tables, so it
    // opens only after the writer has created and migrated them.
    bool Open(std::string& error) override
    {
        if (!OpenConnection(write_, false, error) || !Migrate(error) || !OpenConnection(read_, true, error))
            return false;
        return true;
    }

    // Any error or an empty version table reads as 0.
    int SchemaVersion() override
    {
        std::lock_guard lock(readMutex_);
        Statement select = Prepare(read_.get(), "SELECT max(version) FROM schema_version");
        if (!select || sqlite3_step(select.get()) != SQLITE_ROW) return 0;
        return sqlite3_column_int(select.get(), 0);
    }

    // BEGIN IMMEDIATE takes the file's write lock at once, waiting up to the busy timeout, rather
    // than needing it later in the middle of the transaction.
    bool Insert(StoredReport& report, int64_t receivedUnix, int64_t claimed, std::string& error) override
    {
        std::lock_guard lock(writeMutex_);
        sqlite3* db = write_.get();
        // Insert, test id and totals in one transaction: a reader never sees
        // a test id of 0, and the totals always match the rows.
        if (!Exec(db, "BEGIN IMMEDIATE")) {
            error = sqlite3_errmsg(db);
            return false;
        }
        // The message is read before ROLLBACK can replace it.
        auto rollback = [&] {
            error = sqlite3_errmsg(db);
            Exec(db, "ROLLBACK");
            return false;
        };
        Statement insert = Prepare(db, "INSERT INTO reports (testid, received, peer, path, plugin, sid, body, instance,"
                                       " bytes, received_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!insert) return rollback();
        sqlite3_bind_int64(insert.get(), 1, claimed);
        BindText(insert.get(), 2, report.received);
        BindText(insert.get(), 3, report.peer);
        BindText(insert.get(), 4, report.path);
        BindText(insert.get(), 5, report.plugin);
        BindText(insert.get(), 6, report.sessionId);
        // A blob, not text: the body may hold any byte, including NUL.
        sqlite3_bind_blob64(insert.get(), 7, report.body.data(), report.body.size(), SQLITE_TRANSIENT);
        BindText(insert.get(), 8, report.instance);
        sqlite3_bind_int64(insert.get(), 9, static_cast<sqlite3_int64>(report.body.size()));
        sqlite3_bind_int64(insert.get(), 10, receivedUnix);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return rollback();
        // Example: claimed 0 and a new id 42 give testId 42, written back by the UPDATE below;
        // claimed 17 keeps 17 and skips it.
        report.id = sqlite3_last_insert_rowid(db);
        report.testId = claimed > 0 ? claimed : report.id;
        report.bodyBytes = report.body.size();
        if (claimed <= 0) {
            Statement update = Prepare(db, "UPDATE reports SET testid = ? WHERE id = ?");
            if (!update) return rollback();
            sqlite3_bind_int64(update.get(), 1, report.testId);
            sqlite3_bind_int64(update.get(), 2, report.id);
            if (sqlite3_step(update.get()) != SQLITE_DONE) return rollback();
        }
        // Same transaction, so store_totals moves with the rows.
        Statement totals =
            Prepare(db, "UPDATE store_totals SET reports = reports + 1, bytes = bytes + ? WHERE one = 1");
        if (!totals) return rollback();
        sqlite3_bind_int64(totals.get(), 1, static_cast<sqlite3_int64>(report.body.size()));
        if (sqlite3_step(totals.get()) != SQLITE_DONE) return rollback();
        if (!Exec(db, "COMMIT")) return rollback();
        return true;
    }

    bool ReadPage(const ReportQuery& query, size_t maxRows, std::vector<StoredReport>& rows) override
    {
        // substr counts bytes on a blob. Two fixed texts for the two orders. The id bounds
        // are plain ranges so that each page starts at its cursor instead of rescanning.
        static const char* const kAscending =
            "SELECT id, testid, received, peer, path, plugin, sid, instance,"
            " CASE WHEN ?1 > 0 THEN substr(body, 1, ?1) ELSE body END, bytes FROM reports"
            " WHERE (?2 IS NULL OR plugin = ?2) AND (?3 IS NULL OR instance = ?3) AND (?4 = 0 OR testid = ?4)"
            " AND id < ?5 AND id > ?6 ORDER BY id ASC LIMIT ?7";
        static const char* const kDescending =
            "SELECT id, testid, received, peer, path, plugin, sid, instance,"
            " CASE WHEN ?1 > 0 THEN substr(body, 1, ?1) ELSE body END, bytes FROM reports"
            " WHERE (?2 IS NULL OR plugin = ?2) AND (?3 IS NULL OR instance = ?3) AND (?4 = 0 OR testid = ?4)"
            " AND id < ?5 AND id > ?6 ORDER BY id DESC LIMIT ?7";
        std::lock_guard lock(readMutex_);
        Statement select = Prepare(read_.get(), query.newestFirst ? kDescending : kAscending);
        if (!select) return false;
        // bodyPrefix 0 gives the whole body; 100 gives the first 100 bytes while bytes stays the
        // full size.
        sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(query.bodyPrefix));
        BindOptionalText(select.get(), 2, query.plugin);
        BindOptionalText(select.get(), 3, query.instance);
        sqlite3_bind_int64(select.get(), 4, query.testId);
        // An unset beforeId becomes the largest int64 and afterId at or below 0 becomes 0, so an
        // unset bound lets every row through.
        sqlite3_bind_int64(select.get(), 5,
                           query.beforeId > 0 ? query.beforeId : std::numeric_limits<sqlite3_int64>::max());
        sqlite3_bind_int64(select.get(), 6, query.afterId > 0 ? query.afterId : 0);
        // LIMIT ?7 caps the page at maxRows.
        sqlite3_bind_int64(select.get(), 7, static_cast<sqlite3_int64>(maxRows));
        // Rows go on the end of rows; if a step fails part-way, those already read stay and the
        // call returns false.
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW)
            rows.push_back(ReadRow(select.get()));
        return rc == SQLITE_DONE;
    }

    std::optional<StoredReport> Get(int64_t id, size_t offset, size_t bodyBytes) override
    {
        // substr counts from 1, hence ?2 + 1: offset 10 and bodyBytes 5 return bytes 10 to 14
        // counted from 0, and bodyBytes 0 returns the rest from offset on.
        static const char* const kSql =
            "SELECT id, testid, received, peer, path, plugin, sid, instance,"
            " CASE WHEN ?3 > 0 THEN substr(body, ?2 + 1, ?3) ELSE substr(body, ?2 + 1) END, bytes"
            " FROM reports WHERE id = ?1";
        std::lock_guard lock(readMutex_);
        Statement select = Prepare(read_.get(), kSql);
        if (!select) return std::nullopt;
        sqlite3_bind_int64(select.get(), 1, id);
        sqlite3_bind_int64(select.get(), 2, static_cast<sqlite3_int64>(offset));
        sqlite3_bind_int64(select.get(), 3, static_cast<sqlite3_int64>(bodyBytes));
        // No row for the id, or an error, gives nullopt.
        if (sqlite3_step(select.get()) != SQLITE_ROW) return std::nullopt;
        return ReadRow(select.get());
    }

    // One pair per distinct value, sorted, with its count; an error stops the loop and returns
    // what was read so far.
    std::vector<std::pair<std::string, int64_t>> CountBy(bool instance) override
    {
        std::vector<std::pair<std::string, int64_t>> counts;
        std::lock_guard lock(readMutex_);
        Statement select =
            Prepare(read_.get(), instance ? "SELECT instance, count(*) FROM reports GROUP BY instance ORDER BY instance"
                                          : "SELECT plugin, count(*) FROM reports GROUP BY plugin ORDER BY plugin");
        if (!select) return counts;
        while (sqlite3_step(select.get()) == SQLITE_ROW)
            counts.emplace_back(ColumnText(select.get(), 0), sqlite3_column_int64(select.get(), 1));
        return counts;
    }

    // Read from the counter row, not by counting reports.
    StoreTotals Totals() override
    {
        std::lock_guard lock(readMutex_);
        return ReadTotals(read_.get());
    }

    // Deletes every row with id up to lastId, the larger of the age cut and the size cut. removed
    // is added to, not reset, so the caller's starting values count.
    bool Prune(int64_t cutoffUnix, int64_t maxBytes, StoreTotals& removed) override
    {
        std::lock_guard lock(writeMutex_);
        sqlite3* db = write_.get();
        // The write lock of the file makes this one step for every server on it.
        if (!Exec(db, "BEGIN IMMEDIATE")) return false;
        int64_t lastId = 0;
        if (cutoffUnix > 0) {
            Statement newest = Prepare(db, "SELECT max(id) FROM reports WHERE received_unix < ?");
            if (!newest) return Undo(db);
            sqlite3_bind_int64(newest.get(), 1, cutoffUnix);
            // max(id) over no matching rows is NULL, which sqlite3_column_int64 reads as 0: no age
            // cut.
            if (sqlite3_step(newest.get()) == SQLITE_ROW) lastId = sqlite3_column_int64(newest.get(), 0);
        }
        // Walks ids from the oldest until their sizes cover the excess. Example: totals 1000 and
        // maxBytes 700 leave 300; rows 1, 2, 3 of 100, 150 and 200 bytes bring it to 200, 50 and
        // -150, so lastId becomes 3. At or below maxBytes the loop never steps.
        if (maxBytes > 0) {
            // Read through the write connection inside this transaction, so the totals match the
            // rows walked.
            StoreTotals totals = ReadTotals(db);
            Statement sizes = Prepare(db, "SELECT id, bytes FROM reports ORDER BY id");
            if (!sizes) return Undo(db);
            int64_t excess = totals.bytes - maxBytes;
            while (excess > 0 && sqlite3_step(sizes.get()) == SQLITE_ROW) {
                lastId = std::max(lastId, static_cast<int64_t>(sqlite3_column_int64(sizes.get(), 0)));
                excess -= sqlite3_column_int64(sizes.get(), 1);
            }
        }
        if (lastId > 0) {
            // RETURNING hands back each deleted size, which the loop sums into removed.
            Statement remove = Prepare(db, "DELETE FROM reports WHERE id <= ? RETURNING bytes");
            if (!remove) return Undo(db);
            sqlite3_bind_int64(remove.get(), 1, lastId);
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(remove.get())) == SQLITE_ROW) {
                removed.reports += 1;
                removed.bytes += sqlite3_column_int64(remove.get(), 0);
            }
            if (rc != SQLITE_DONE) return Undo(db);
            // Finalizes the DELETE before the totals update runs on the same connection.
            remove.reset();
            // Keeps store_totals equal to the rows left.
            Statement totals =
                Prepare(db, "UPDATE store_totals SET reports = reports - ?, bytes = bytes - ? WHERE one = 1");
            if (!totals) return Undo(db);
            sqlite3_bind_int64(totals.get(), 1, removed.reports);
            sqlite3_bind_int64(totals.get(), 2, removed.bytes);
            if (sqlite3_step(totals.get()) != SQLITE_DONE) return Undo(db);
        }
        if (!Exec(db, "COMMIT")) return Undo(db);
        return true;
    }

private:
    // Returns false so error paths can end with return Undo(db).
    static bool Undo(sqlite3* db)
    {
        Exec(db, "ROLLBACK");
        return false;
    }

    // Reads through the connection given: Totals passes read_, Prune passes write_ inside its
    // transaction. A missing row gives the default StoreTotals.
    static StoreTotals ReadTotals(sqlite3* db)
    {
        StoreTotals totals;
        Statement select = Prepare(db, "SELECT reports, bytes FROM store_totals WHERE one = 1");
        if (select && sqlite3_step(select.get()) == SQLITE_ROW) {
            totals.reports = sqlite3_column_int64(select.get(), 0);
            totals.bytes = sqlite3_column_int64(select.get(), 1);
        }
        return totals;
    }

    // FULLMUTEX has SQLite serialize calls on each connection.
    bool OpenConnection(Db& db, bool readOnly, std::string& error)
    {
        sqlite3* raw = nullptr;
        int flags =
            (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
        int rc = sqlite3_open_v2(file_.c_str(), &raw, flags, nullptr);
        db.reset(raw);
        // The handle can exist even when opening failed, so its message is read before db.reset
        // closes it.
        if (rc != SQLITE_OK) {
            error = "cannot open " + file_ + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory");
            db.reset();
            return false;
        }
        // Another server on the same file may hold the write lock for a moment.
        sqlite3_busy_timeout(raw, 10000);
        // Switching to WAL takes the file alone for a moment and does not wait
        // for a busy file, so a server starting beside another one tries again.
        bool wal = readOnly;
        // Up to 100 tries 50 ms apart, about 5 seconds; any error other than SQLITE_BUSY ends the
        // loop at once. The read-only connection starts with wal true and skips this, since WAL
        // mode stays set in the file once the writer has set it.
        for (int attempt = 0; !wal && attempt < 100; ++attempt) {
            wal = Exec(raw, "PRAGMA journal_mode=WAL");
            if (!wal && sqlite3_errcode(raw) != SQLITE_BUSY) break;
            if (!wal) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!wal) {
            error = "cannot set up " + file_ + ": " + sqlite3_errmsg(raw);
            db.reset();
            return false;
        }
        return true;
    }

    // Creates or upgrades the schema inside one write transaction, so that of
    // two servers starting at once on one file the second finds it done.
    bool Migrate(std::string& error)
    {
        // Runs from Open before read_ is opened, so write_ is the only connection.
        sqlite3* db = write_.get();
        auto fail = [&](const char* what) {
            error = std::string("cannot ") + what + " " + file_ + ": " + sqlite3_errmsg(db);
            Exec(db, "ROLLBACK");
            return false;
        };
        // BEGIN IMMEDIATE makes a second server wait, up to the busy timeout, until the first
        // commits.
        if (!Exec(db, "BEGIN IMMEDIATE")) return fail("lock");
        if (!Exec(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) return fail("set up");
        int version = 0;
        {
            Statement select = Prepare(db, "SELECT max(version) FROM schema_version");
            // A failed select leaves version at 0, and the table check below then decides.
            if (select && sqlite3_step(select.get()) == SQLITE_ROW) version = sqlite3_column_int(select.get(), 0);
            Statement legacy = Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
            if (!legacy) return fail("read");
            BindText(legacy.get(), 1, "reports");
            // A reports table with no version row is a store from before the version table:
            // version 1.
            if (version == 0 && sqlite3_step(legacy.get()) == SQLITE_ROW && sqlite3_column_int(legacy.get(), 0) > 0)
                version = 1;
        }
        if (version > kSchemaVersion) {
            Exec(db, "ROLLBACK");
            error = file_ + " has schema version " + std::to_string(version) + "; this server knows up to " +
                    std::to_string(kSchemaVersion);
            return false;
        }
        // From version 0 both steps run, from 1 only kStep2, from 2 none; SQLite DDL is
        // transactional, so a failing step undoes all of them.
        if (version < 1)
            for (const char* sql : kStep1)
                if (!Exec(db, sql)) return fail("create tables in");
        if (version < 2)
            for (const char* sql : kStep2)
                if (!Exec(db, sql)) return fail("upgrade");
        // Leaves exactly one row in schema_version.
        if (version < kSchemaVersion) {
            Statement set = Prepare(db, "INSERT INTO schema_version (version) VALUES (?)");
            if (!Exec(db, "DELETE FROM schema_version") || !set) return fail("upgrade");
            sqlite3_bind_int(set.get(), 1, kSchemaVersion);
            if (sqlite3_step(set.get()) != SQLITE_DONE) return fail("upgrade");
        }
        if (!Exec(db, "COMMIT")) return fail("commit");
        return true;
    }

    // Path of the database file, used for both connections and in every error message.
    std::string file_;
    std::mutex writeMutex_;
    std::mutex readMutex_;
    Db write_;
    Db read_;
};

}  // namespace

// No file is opened until Open.
std::unique_ptr<StoreBackend> MakeSqliteBackend(const std::string& file)
{
    return std::make_unique<SqliteBackend>(file);
}

}  // namespace tarnserver
