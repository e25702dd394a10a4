/*
 * Collects the server's counters and writes them out as Prometheus text. Byte totals, open
 * connections and report outcomes are atomics bumped without a lock. The request, refusal and test
 * maps, the set of seen test types and the write-latency histogram change only under mutex_.
 * Render takes that same mutex once and writes each family as a HELP and TYPE header followed by
 * its series, with map entries in key order.
 */
#include "testserver/Metrics.h"

#include <cstdio>

namespace tarnserver {

namespace {

// A label value in the exposition format: backslash, quote and line feed escaped.
std::string Label(const std::string& value)
{
    // Example: a"b\c becomes a\"b\\c, and a line feed becomes the two characters \n, so a value
    // can never end the quoted label early.
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string Number(double value)
{
    // With %.9g the bounds print without trailing zeros: 0.0005 gives "0.0005", 2.5 gives "2.5"
    // and 1.0 gives "1".
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

void Family(std::string& out, const char* name, const char* type, const char* help)
{
    // Writes only the two header lines; the caller appends that family's series straight after.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Metrics::CountRequest(const std::string& route, int status)
{
    std::lock_guard lock(mutex_);
    // A route and status pair seen for the first time starts from zero through operator[].
    ++requests_[{route, status}];
}

void Metrics::CountRefusal(const std::string& reason)
{
    std::lock_guard lock(mutex_);
    ++refusals_[reason];
}

void Metrics::CountTest(const std::string& type, const std::string& outcome)
{
    // The type comes from the client: a short plain name, and only so many of
    // them; anything past that shares one series.
    bool plain = !type.empty() && type.size() <= kMaxTypeLength;
    // A plain type is 1 to kMaxTypeLength characters of letters, digits, '_', '-' or '.';
    // "udp-echo" passes, while "a b" and "" count as "other".
    for (char c : type)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.');
    std::lock_guard lock(mutex_);
    std::string label = plain ? type : "other";
    // Only the first kMaxTypes distinct plain types get their own series; the 33rd new one and all
    // later ones go to "other", while types already in knownTypes_ keep their series.
    if (plain && knownTypes_.count(type) == 0) {
        if (knownTypes_.size() < kMaxTypes)
            knownTypes_.insert(type);
        else
            label = "other";
    }
    ++tests_[{label, outcome}];
}

void Metrics::CountConnectionBytes(uint64_t bytesIn, uint64_t bytesOut)
{
    // Atomic adds with no lock, so connection threads never wait on mutex_; Render reads these
    // values one at a time.
    bytesIn_.fetch_add(bytesIn);
    bytesOut_.fetch_add(bytesOut);
}

void Metrics::CountReport(bool stored)
{
    (stored ? stored_ : rejected_).fetch_add(1);
}

void Metrics::ObserveStoreWrite(double seconds)
{
    std::lock_guard lock(mutex_);
    // The buckets are cumulative: each bound at or above the time is bumped, so 0.003 s raises the
    // nine buckets from 0.005 up to 2.5.
    for (size_t i = 0; i < kLatencyBounds.size(); ++i)
        if (seconds <= kLatencyBounds[i]) ++latencyBuckets_[i];
    ++latencyCount_;
    latencySum_ += seconds;
}

std::string Metrics::Render() const
{
    std::string out;
    // Holding the lock for the whole render makes the maps and histogram one consistent snapshot;
    // the atomic counters are not covered by it.
    std::lock_guard lock(mutex_);
    Family(out, "tarn_testserver_http_requests_total", "counter", "HTTP requests answered, by route and status.");
    for (const auto& [key, count] : requests_)
        out += "tarn_testserver_http_requests_total{route=\"" + Label(key.first) + "\",status=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    Family(out, "tarn_testserver_tests_total", "counter", "Tests whose report arrived, by type and outcome.");
    for (const auto& [key, count] : tests_)
        out += "tarn_testserver_tests_total{type=\"" + Label(key.first) + "\",outcome=\"" + Label(key.second) +
               "\"} " + std::to_string(count) + "\n";
    Family(out, "tarn_testserver_http_transferred_bytes_total", "counter", "Bytes moved on the HTTP port, speed transfers included, by direction (counted as each connection closes).");
    out += "tarn_testserver_http_transferred_bytes_total{direction=\"in\"} " + std::to_string(bytesIn_.load()) + "\n";
    out += "tarn_testserver_http_transferred_bytes_total{direction=\"out\"} " + std::to_string(bytesOut_.load()) + "\n";
    Family(out, "tarn_testserver_http_connections", "gauge", "HTTP connections open now.");
    out += "tarn_testserver_http_connections " + std::to_string(open_.load()) + "\n";
    Family(out, "tarn_testserver_http_refusals_total", "counter", "Connections refused, by reason.");
    for (const auto& [reason, count] : refusals_)
        out += "tarn_testserver_http_refusals_total{reason=\"" + Label(reason) + "\"} " + std::to_string(count) + "\n";
    Family(out, "tarn_testserver_reports_stored_total", "counter", "Reports stored.");
    out += "tarn_testserver_reports_stored_total " + std::to_string(stored_.load()) + "\n";
    Family(out, "tarn_testserver_reports_rejected_total", "counter", "Reports that could not be stored.");
    out += "tarn_testserver_reports_rejected_total " + std::to_string(rejected_.load()) + "\n";
    Family(out, "tarn_testserver_store_write_seconds", "histogram", "Time to store one report.");
    for (size_t i = 0; i < kLatencyBounds.size(); ++i)
        out += "tarn_testserver_store_write_seconds_bucket{le=\"" + Number(kLatencyBounds[i]) + "\"} " +
               std::to_string(latencyBuckets_[i]) + "\n";
    // The +Inf bucket is the total count, since every observation falls under it, including those
    // above 2.5 s.
    out += "tarn_testserver_store_write_seconds_bucket{le=\"+Inf\"} " + std::to_string(latencyCount_) + "\n";
    out += "tarn_testserver_store_write_seconds_sum " + Number(latencySum_) + "\n";
    out += "tarn_testserver_store_write_seconds_count " + std::to_string(latencyCount_) + "\n";
    return out;
}

}  // namespace tarnserver
