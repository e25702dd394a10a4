// The report store in a PostgreSQL database, shared by every server of a
// fleet. libpq (C): parameters always travel apart from the statement text,
// bodies go as binary parameters, and one connection each for writes and
// reads keeps a long listing out of the posts' way. A broken connection is
// opened again on the next call.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "testserver/ReportStore.h"

namespace tarnserver {

namespace {

// Highest schema step this server applies; Migrate refuses a store whose schema_version row is
// higher.
constexpr int kSchemaVersion = 2;
// Any fixed number: the advisory lock that serialises schema set-up and retention.
constexpr int64_t kSchemaLock = 7364021;
// A key distinct from kSchemaLock, so a prune and a schema set-up never wait on each other's
// advisory lock.
constexpr int64_t kRetentionLock = 7364022;

// Lets a Result free its PGresult with PQclear on every return path, including early failures.
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Closes the connection with PQfinish whenever a Conn is reset or destroyed, which is how Connect
// drops a broken connection before opening a new one.
struct ConnDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// Parameters of one statement: texts, or bytes sent as binary.
class Params {
public:
    // Every adder pushes to all three vectors, so index i of values_, binary_ and null_ always
    // describes parameter $i+1; the order of the chained calls must match the $n numbering in the
    // statement.
    Params& Text(std::string value)
    {
        values_.push_back(std::move(value));
        binary_.push_back(0);
        null_.push_back(false);
        return *this;
    }
    // Integers travel as decimal text; the statements cast them with ::bigint or ::int because Run
    // passes no parameter types and the server would otherwise have to infer them.
    Params& Int(int64_t value) { return Text(std::to_string(value)); }
    // Format 1 sends the bytes unchanged with the length Run supplies, so a body holding NUL bytes
    // arrives whole as bytea.
    Params& Bytes(const std::string& value)
    {
        values_.push_back(value);
        binary_.push_back(1);
        null_.push_back(false);
        return *this;
    }
    // An empty string becomes SQL NULL, which the listing statement reads as "no filter", so
    // asking for an empty plugin or instance is the same as asking for none.
    Params& OptionalText(const std::string& value)
    {
        Text(value);
        null_.back() = value.empty();
        return *this;
    }

    // The pointers point into values_, which lives as long as the temporary Params of a chained
    // call, that is to the end of the full expression, so they stay valid through PQexecParams.
    // libpq reads lengths only for binary parameters; text ones are read up to their terminating
    // NUL.
    Result Run(PGconn* conn, const char* sql) const
    {
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (size_t i = 0; i < values_.size(); ++i) {
            values.push_back(null_[i] ? nullptr : values_[i].data());
            lengths.push_back(static_cast<int>(values_[i].size()));
        }
        // Results in binary would need decoding per type; text is enough
        // except for the body, which is asked for in hex below.
        return Result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                                   binary_.data(), 0));
    }

private:
    // Values are copied in, so callers may pass temporaries.
    std::vector<std::string> values_;
    // Per-parameter format as PQexecParams wants it, 0 text and 1 binary; an int vector because it
    // must hand data() to libpq.
    std::vector<int> binary_;
    // True where Run passes a null pointer, which libpq sends as SQL NULL.
    std::vector<bool> null_;
};

// Success covers statements with and without rows; a null result (no memory or no connection) and
// every error status count as failure, which is what sends callers to Fail.
bool Ok(const Result& result)
{
    if (!result) return false;
    ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// SQL NULL and an empty text both come back as an empty string; the length from PQgetlength keeps
// every byte of the value.
std::string Field(const PGresult* result, int row, int column)
{
    if (PQgetisnull(result, row, column)) return {};
    return std::string(PQgetvalue(result, row, column), static_cast<size_t>(PQgetlength(result, row, column)));
}

// NULL reads as 0, so max(id) over no rows gives Prune a lastId of 0 and nothing is deleted.
int64_t IntField(const PGresult* result, int row, int column)
{
    return PQgetisnull(result, row, column) ? 0 : std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

// A bytea column in the text result: "\x" and hex pairs.
std::string ByteaField(const PGresult* result, int row, int column)
{
    // PQunescapeBytea returns a freshly allocated buffer that must go back through PQfreemem,
    // hence the copy into a std::string first; a null buffer gives an empty body.
    size_t length = 0;
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column)), &length);
    if (!bytes) return {};
    std::string out(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return out;
}

// Column positions follow kRowColumns, then the possibly cut body at 8 and the stored full length
// at 9, so bodyBytes stays the whole size even when body holds only a prefix.
StoredReport ReadRow(const PGresult* result, int row)
{
    StoredReport report;
    report.id = IntField(result, row, 0);
    report.testId = IntField(result, row, 1);
    report.received = Field(result, row, 2);
    report.peer = Field(result, row, 3);
    report.path = Field(result, row, 4);
    report.plugin = Field(result, row, 5);
    report.sessionId = Field(result, row, 6);
    report.instance = Field(result, row, 7);
    report.body = ByteaField(result, row, 8);
    report.bodyBytes = static_cast<size_t>(IntField(result, row, 9));
    return report;
}

// Run only when no reports table was found, creating the version 1 layout.
const char* const kStep1[] = {
    "CREATE TABLE IF NOT EXISTS reports ("
    " id BIGSERIAL PRIMARY KEY,"
    " testid BIGINT NOT NULL,"
    " received TEXT NOT NULL,"
    " peer TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " plugin TEXT NOT NULL,"
    " sid TEXT NOT NULL,"
    " body BYTEA NOT NULL)",
    "CREATE INDEX IF NOT EXISTS reports_testid ON reports(testid)",
};
// Takes a version 1 store to version 2: the UPDATE fills bytes and received_unix for rows already
// there, and the final INSERT seeds the single totals row from them, with ON CONFLICT DO NOTHING
// keeping a totals row that already exists.
const char* const kStep2[] = {
    "ALTER TABLE reports ADD COLUMN IF NOT EXISTS instance TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE reports ADD COLUMN IF NOT EXISTS bytes BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE reports ADD COLUMN IF NOT EXISTS received_unix BIGINT NOT NULL DEFAULT 0",
    "UPDATE reports SET bytes = octet_length(body),"
    " received_unix = coalesce(extract(epoch FROM received::timestamptz)::bigint, 0)",
    "CREATE INDEX IF NOT EXISTS reports_plugin ON reports(plugin, id)",
    "CREATE INDEX IF NOT EXISTS reports_instance ON reports(instance, id)",
    "CREATE INDEX IF NOT EXISTS reports_received ON reports(received_unix)",
    "CREATE TABLE IF NOT EXISTS store_totals (one INTEGER PRIMARY KEY CHECK (one = 1),"
    " reports BIGINT NOT NULL, bytes BIGINT NOT NULL)",
    "INSERT INTO store_totals SELECT 1, count(*), coalesce(sum(bytes), 0) FROM reports ON CONFLICT DO NOTHING",
};

// The trailing comma and space let each select append its body expression and bytes directly; the
// order must match ReadRow.
constexpr const char* kRowColumns = "id, testid, received, peer, path, plugin, sid, instance, ";

// Two connections, each behind its own mutex: write_ under writeMutex_ for Open, Insert and Prune,
// read_ under readMutex_ for the rest, so a long read in this process never holds up a post.
class PostgresBackend : public StoreBackend {
public:
    explicit PostgresBackend(std::string conninfo) : conninfo_(std::move(conninfo)) {}

    // Connects only the writer and sets up the schema; the reader is opened lazily by Reader on
    // first use.
    bool Open(std::string& error) override
    {
        std::lock_guard lock(writeMutex_);
        if (!Connect(write_, error)) return false;
        return Migrate(error);
    }

    // Any failure, including a missing table or an unreachable server, reads as version 0.
    int SchemaVersion() override
    {
        std::lock_guard lock(readMutex_);
        PGconn* conn = Reader();
        if (!conn) return 0;
        Result result = Params().Run(conn, "SELECT max(version) FROM schema_version");
        return Ok(result) && PQntuples(result.get()) == 1 ? static_cast<int>(IntField(result.get(), 0, 0)) : 0;
    }

    // The row and the totals change in one transaction, and report is filled only after COMMIT, so
    // on failure it is left as passed in.
    bool Insert(StoredReport& report, int64_t receivedUnix, int64_t claimed, std::string& error) override
    {
        std::lock_guard lock(writeMutex_);
        PGconn* conn = Writer(error);
        if (!conn) return false;
        if (!Ok(Params().Run(conn, "BEGIN"))) return Fail(conn, error);
        // The test id of a report that names none is its own id, set in the
        // same statement so that no reader ever sees 0.
        Result inserted = Params()
                              .Int(claimed)
                              .Text(report.received)
                              .Text(report.peer)
                              .Text(report.path)
                              .Text(report.plugin)
                              .Text(report.sessionId)
                              .Bytes(report.body)
                              .Text(report.instance)
                              .Int(static_cast<int64_t>(report.body.size()))
                              .Int(receivedUnix)
                              .Run(conn, "INSERT INTO reports (id, testid, received, peer, path, plugin, sid, body,"
                                         " instance, bytes, received_unix)"
                                         " SELECT n, CASE WHEN $1::bigint > 0 THEN $1::bigint ELSE n END,"
                                         " $2, $3, $4, $5, $6, $7, $8, $9, $10"
                                         " FROM (SELECT nextval(pg_get_serial_sequence('reports', 'id')) AS n) s"
                                         " RETURNING id, testid");
        // Example: claimed 0 with nextval 42 gives id 42 and testid 42; claimed 17 gives id 42 and
        // testid 17. Exactly one returned row is the only success.
        if (!Ok(inserted) || PQntuples(inserted.get()) != 1) return Fail(conn, error);
        // Same transaction as the insert, so the counter in store_totals moves with the rows and
        // Totals can read it instead of counting.
        Result totals =
            Params()
                .Int(static_cast<int64_t>(report.body.size()))
                .Run(conn, "UPDATE store_totals SET reports = reports + 1, bytes = bytes + $1 WHERE one = 1");
        // A failed COMMIT also goes to Fail, whose ROLLBACK ends the aborted transaction.
        if (!Ok(totals) || !Ok(Params().Run(conn, "COMMIT"))) return Fail(conn, error);
        // Both come from RETURNING, since the server chose them.
        report.id = IntField(inserted.get(), 0, 0);
        report.testId = IntField(inserted.get(), 0, 1);
        report.bodyBytes = report.body.size();
        return true;
    }

    // Rows are appended, not replaced. A 0 for testId, beforeId or afterId and an empty plugin or
    // instance each drop that condition; bodyPrefix 0 returns the whole body, and 100 returns its
    // first 100 bytes while bytes still gives the full size.
    bool ReadPage(const ReportQuery& query, size_t maxRows, std::vector<StoredReport>& rows) override
    {
        // Function-local statics are built once, with thread-safe initialisation, and shared by
        // every call.
        static const std::string kWhere =
            std::string("SELECT ") + kRowColumns +
            " CASE WHEN $1::bigint > 0 THEN substring(body FROM 1 FOR $1::int) ELSE body END, bytes FROM reports"
            " WHERE ($2::text IS NULL OR plugin = $2) AND ($3::text IS NULL OR instance = $3)"
            " AND ($4::bigint = 0 OR testid = $4) AND ($5::bigint = 0 OR id < $5) AND ($6::bigint = 0 OR id > $6)";
        static const std::string kAscending = kWhere + " ORDER BY id ASC LIMIT $7";
        // LIMIT $7 caps the page at maxRows; beforeId or afterId carries the last id of the
        // previous page as the cursor.
        static const std::string kDescending = kWhere + " ORDER BY id DESC LIMIT $7";
        std::lock_guard lock(readMutex_);
        PGconn* conn = Reader();
        if (!conn) return false;
        Result result = Params()
                            .Int(static_cast<int64_t>(query.bodyPrefix))
                            .OptionalText(query.plugin)
                            .OptionalText(query.instance)
                            .Int(query.testId)
                            .Int(query.beforeId)
                            .Int(query.afterId)
                            .Int(static_cast<int64_t>(maxRows))
                            .Run(conn, (query.newestFirst ? kDescending : kAscending).c_str());
        // On error nothing is appended.
        if (!Ok(result)) return false;
        for (int row = 0; row < PQntuples(result.get()); ++row)
            rows.push_back(ReadRow(result.get(), row));
        return true;
    }

    // SQL substring counts from 1, hence $2 + 1: offset 10 and bodyBytes 5 return bytes 10 to 14
    // counted from 0, and bodyBytes 0 returns everything from offset on. An unknown id or any
    // error gives nullopt.
    std::optional<StoredReport> Get(int64_t id, size_t offset, size_t bodyBytes) override
    {
        static const std::string kSql = std::string("SELECT ") + kRowColumns +
                                        " CASE WHEN $3::bigint > 0 THEN substring(body FROM $2::int + 1 FOR $3::int)"
                                        " ELSE substring(body FROM $2::int + 1) END, bytes FROM reports WHERE id = $1";
        std::lock_guard lock(readMutex_);
        PGconn* conn = Reader();
        if (!conn) return std::nullopt;
        Result result = Params()
                            .Int(id)
                            .Int(static_cast<int64_t>(offset))
                            .Int(static_cast<int64_t>(bodyBytes))
                            .Run(conn, kSql.c_str());
        if (!Ok(result) || PQntuples(result.get()) != 1) return std::nullopt;
        return ReadRow(result.get(), 0);
    }

    // One pair per distinct plugin or instance, sorted by it, with its row count; empty when the
    // reader is down or the query fails.
    std::vector<std::pair<std::string, int64_t>> CountBy(bool instance) override
    {
        std::vector<std::pair<std::string, int64_t>> counts;
        std::lock_guard lock(readMutex_);
        PGconn* conn = Reader();
        if (!conn) return counts;
        Result result =
            Params().Run(conn, instance ? "SELECT instance, count(*) FROM reports GROUP BY instance ORDER BY instance"
                                        : "SELECT plugin, count(*) FROM reports GROUP BY plugin ORDER BY plugin");
        if (!Ok(result)) return counts;
        for (int row = 0; row < PQntuples(result.get()); ++row)
            counts.emplace_back(Field(result.get(), row, 0), IntField(result.get(), row, 1));
        return counts;
    }

    // Reads the running counters kept by Insert and Prune rather than counting rows; on failure
    // the default-constructed StoreTotals comes back.
    StoreTotals Totals() override
    {
        std::lock_guard lock(readMutex_);
        PGconn* conn = Reader();
        StoreTotals totals;
        if (!conn) return totals;
        Result result = Params().Run(conn, "SELECT reports, bytes FROM store_totals WHERE one = 1");
        if (Ok(result) && PQntuples(result.get()) == 1) {
            totals.reports = IntField(result.get(), 0, 0);
            totals.bytes = IntField(result.get(), 0, 1);
        }
        return totals;
    }

    // Deletes a prefix of ids: every row with id up to lastId goes, where lastId is the larger of
    // the age cut and the size cut.
    bool Prune(int64_t cutoffUnix, int64_t maxBytes, StoreTotals& removed) override
    {
        std::lock_guard lock(writeMutex_);
        std::string error;
        PGconn* conn = Writer(error);
        if (!conn) return false;
        if (!Ok(Params().Run(conn, "BEGIN"))) return Fail(conn, error);
        // One server at a time prunes; another finds the lock taken and leaves
        // it to that one.
        Result locked = Params().Int(kRetentionLock).Run(conn, "SELECT pg_try_advisory_xact_lock($1::bigint)");
        if (!Ok(locked) || PQntuples(locked.get()) != 1) return Fail(conn, error);
        // "t" is the text form of true. When another server holds the lock, the empty transaction
        // is committed and the call succeeds with removed untouched.
        if (Field(locked.get(), 0, 0) != "t") return Ok(Params().Run(conn, "COMMIT"));
        int64_t lastId = 0;
        // Rows are dropped by id, so any row with an id at or below the newest old enough goes
        // too, whatever its own received_unix.
        if (cutoffUnix > 0) {
            Result newest =
                Params().Int(cutoffUnix).Run(conn, "SELECT max(id) FROM reports WHERE received_unix < $1::bigint");
            if (!Ok(newest)) return Fail(conn, error);
            lastId = IntField(newest.get(), 0, 0);
        }
        if (maxBytes > 0) {
            // The oldest id at which the running total from the oldest covers the excess.
            Result excess = Params().Int(maxBytes).Run(
                conn, "WITH t AS (SELECT bytes - $1::bigint AS over FROM store_totals WHERE one = 1),"
                      " r AS (SELECT id, sum(bytes) OVER (ORDER BY id) AS upto FROM reports)"
                      " SELECT coalesce(min(r.id), 0) FROM r, t WHERE t.over > 0 AND r.upto >= t.over");
            // Example: totals 1000 and maxBytes 700 make over 300; rows 1, 2, 3 of 100, 150 and
            // 200 bytes have running sums 100, 250 and 450, so id 3 is the first to reach 300 and
            // ids up to 3 go. With over at or below 0 no row qualifies and coalesce gives 0.
            if (!Ok(excess)) return Fail(conn, error);
            lastId = std::max(lastId, IntField(excess.get(), 0, 0));
        }
        // 0 means neither limit called for a deletion.
        if (lastId > 0) {
            // The data-modifying CTE deletes and counts in one statement, so removed reports
            // exactly what went.
            Result gone =
                Params().Int(lastId).Run(conn, "WITH d AS (DELETE FROM reports WHERE id <= $1::bigint RETURNING bytes)"
                                               " SELECT count(*), coalesce(sum(bytes), 0) FROM d");
            if (!Ok(gone)) return Fail(conn, error);
            removed.reports = IntField(gone.get(), 0, 0);
            removed.bytes = IntField(gone.get(), 0, 1);
            // Keeps store_totals equal to the rows left, inside the same transaction.
            Result totals =
                Params()
                    .Int(removed.reports)
                    .Int(removed.bytes)
                    .Run(conn, "UPDATE store_totals SET reports = reports - $1, bytes = bytes - $2 WHERE one = 1");
            if (!Ok(totals)) return Fail(conn, error);
        }
        // Fail always returns false, so a failed COMMIT yields false after its ROLLBACK.
        return Ok(Params().Run(conn, "COMMIT")) || Fail(conn, error);
    }

private:
    // Replaces whatever conn held, finishing the old connection first. On failure conn ends up
    // empty, so Writer and Reader try again on the next call.
    bool Connect(Conn& conn, std::string& error)
    {
        conn.reset(PQconnectdb(conninfo_.c_str()));
        if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
            // The message names host and database, never the password.
            error =
                std::string("cannot connect to PostgreSQL: ") + (conn ? PQerrorMessage(conn.get()) : "out of memory");
            // PQerrorMessage ends with a newline; trimming keeps the message on one line.
            while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
                error.pop_back();
            conn.reset();
            return false;
        }
        // Statements that wait on a lock or a slow disk give up rather than hang a post.
        Params().Run(conn.get(), "SET statement_timeout = 30000");
        return true;
    }

    // Reuses write_ while libpq reports it healthy; otherwise reconnects, which is how a dropped
    // connection recovers on the next call.
    PGconn* Writer(std::string& error)
    {
        if (write_ && PQstatus(write_.get()) == CONNECTION_OK) return write_.get();
        return Connect(write_, error) ? write_.get() : nullptr;
    }

    // Has no error out-parameter, so a connect failure goes to stderr and callers see only a null
    // connection.
    PGconn* Reader()
    {
        if (read_ && PQstatus(read_.get()) == CONNECTION_OK) return read_.get();
        std::string error;
        if (!Connect(read_, error)) {
            std::fprintf(stderr, "tarn-testserver: %s\n", error.c_str());
            return nullptr;
        }
        return read_.get();
    }

    // The message is read before ROLLBACK, whose own outcome would replace it on the connection.
    static bool Fail(PGconn* conn, std::string& error)
    {
        error = PQerrorMessage(conn);
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        Params().Run(conn, "ROLLBACK");
        return false;
    }

    // Schema set-up under an advisory lock: of two servers starting at once,
    // the second waits and then finds the work done.
    bool Migrate(std::string& error)
    {
        // Runs from Open with writeMutex_ held and write_ just connected.
        PGconn* conn = write_.get();
        auto fail = [&](const char* what) {
            error = std::string("cannot ") + what + " the PostgreSQL schema: " + PQerrorMessage(conn);
            while (!error.empty() && error.back() == '\n')
                error.pop_back();
            Params().Run(conn, "ROLLBACK");
            return false;
        };
        if (!Ok(Params().Run(conn, "BEGIN"))) return fail("lock");
        // The blocking form: a second server waits here until the first commits, then reads the
        // version the first wrote.
        if (!Ok(Params().Int(kSchemaLock).Run(conn, "SELECT pg_advisory_xact_lock($1::bigint)"))) return fail("lock");
        if (!Ok(Params().Run(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")))
            return fail("create");
        Result current = Params().Run(conn, "SELECT coalesce(max(version), 0) FROM schema_version");
        if (!Ok(current)) return fail("read");
        int version = static_cast<int>(IntField(current.get(), 0, 0));
        // A reports table without a version row is a store from before the version table, taken as
        // version 1.
        if (version == 0) {
            Result legacy = Params().Text("reports").Run(conn, "SELECT to_regclass($1) IS NOT NULL");
            if (!Ok(legacy)) return fail("read");
            if (Field(legacy.get(), 0, 0) == "t") version = 1;
        }
        if (version > kSchemaVersion) {
            Params().Run(conn, "ROLLBACK");
            error = "the PostgreSQL store has schema version " + std::to_string(version) +
                    "; this server knows up to " + std::to_string(kSchemaVersion);
            return false;
        }
        // Steps run in order from the version found: 0 runs both, 1 only kStep2, 2 neither.
        // PostgreSQL DDL is transactional, so a failing step rolls back all of them.
        if (version < 1)
            for (const char* sql : kStep1)
                if (!Ok(Params().Run(conn, sql))) return fail("create");
        if (version < 2)
            for (const char* sql : kStep2)
                if (!Ok(Params().Run(conn, sql))) return fail("upgrade");
        // Leaves exactly one row in schema_version.
        if (version < kSchemaVersion) {
            if (!Ok(Params().Run(conn, "DELETE FROM schema_version")) ||
                !Ok(Params().Int(kSchemaVersion).Run(conn, "INSERT INTO schema_version (version) VALUES ($1::int)")))
                return fail("upgrade");
        }
        if (!Ok(Params().Run(conn, "COMMIT"))) return fail("commit");
        return true;
    }

    // The libpq connection string, used again for every reconnect.
    std::string conninfo_;
    std::mutex writeMutex_;
    std::mutex readMutex_;
    Conn write_;
    Conn read_;
};

}  // namespace

// Creates the backend without connecting; Open does that.
std::unique_ptr<StoreBackend> MakePostgresBackend(const std::string& conninfo)
{
    return std::make_unique<PostgresBackend>(conninfo);
}

}  // namespace tarnserver
