#pragma once
#include <string>

// The one control-message interpreter of the agent.
class KVRTestInstance {
public:
    KVRTestInstance();
    virtual ~KVRTestInstance();

    // Called on the receiving connection's thread with "Skt=<id>>" + message.
    void HandleMessage(std::string& msg);
    static std::string GetVersionString();
};
