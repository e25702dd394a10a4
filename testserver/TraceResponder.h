// Pieces of the route trace and lookup services that tests reach directly.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace tarnserver {

// Scrambles a trace reply stream: every byte becomes two, keyed by a state
// that runs on across calls. The agent holds the same constants.
class TraceScrambler {
public:
    TraceScrambler();
    std::string Scramble(const std::string& plain);

private:
    uint64_t state_;
    std::minstd_rand random_;
};

// The name of a dotted IPv4 address by reverse lookup; "" when none is known.
std::string ReverseName(const std::string& dotted);

class NameLookup;

// The body of a lookup reply for "a,b,c,": one "address,name=..." line per
// name known within the deadline (at most 64 addresses), then "EOF". The
// client's address bounds its share of queued look-ups.
std::string LookupReplyBody(const std::string& addressList, const std::string& client, NameLookup& lookup);
std::string LookupReplyBody(const std::string& addressList, const std::string& client);

}  // namespace tarnserver
