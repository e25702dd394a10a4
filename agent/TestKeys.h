#pragma once
#include <cstddef>
#include <string>
#include <vector>

// A numeric key of a test specification and the values its engine can honour.
struct KeyRange {
    const char* key;
    int defaultValue;  // when the key is absent or empty
    int lowest;
    int highest;
};

// One key of a test's specification as the page's Advanced form offers it.
// This table is the one the adapters read their ranges from, that tarn-cli
// checks --set against, and that a test holds the page's form against.
struct TestKey {
    const char* test;         // the "testtype" value
    const char* key;
    const char* formDefault;  // the form's value; "" leaves the agent's default
    const char* choices;      // "a|b" when only these values are offered, else null
    bool numeric;             // a whole number within [lowest, highest]
    int agentDefault;         // numeric keys: the value when the key is absent
    int lowest;
    int highest;
};

// Every key, grouped by test in the form's order.
const std::vector<TestKey>& TestKeyTable();
// The keys of one test, in the form's order; empty for an unknown test.
std::vector<const TestKey*> TestKeysOf(const std::string& test);
const TestKey* FindTestKey(const std::string& test, const std::string& key);
// The numeric keys of one test as the adapters read them.
std::vector<KeyRange> NumericKeyRanges(const std::string& test);
// The test types in the page's order.
const std::vector<std::string>& TestKeyTypes();
