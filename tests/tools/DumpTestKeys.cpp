// Prints the agent's key table as JSON, for the test that holds the page's
// Advanced form against it.
#include <cstdio>

#include "agent/TestKeys.h"
#include "cli/Json.h"

int main()
{
    Json::Members tests;
    for (const std::string& test : TestKeyTypes()) {
        std::vector<std::string> keys;
        for (const TestKey* key : TestKeysOf(test)) {
            Json::Members row = {{"key", Json::Str(key->key)}, {"form", Json::Str(key->formDefault)}};
            row.emplace_back("choices", key->choices ? Json::Str(key->choices) : Json::Null());
            if (key->numeric) {
                row.emplace_back("range", Json::Array({Json::Int(key->lowest), Json::Int(key->highest)}));
                row.emplace_back("agent_default", Json::Int(key->agentDefault));
            }
            keys.push_back(Json::Object(row));
        }
        tests.emplace_back(test, Json::Array(keys));
    }
    std::printf("%s\n", Json::Object(tests).c_str());
    return 0;
}
