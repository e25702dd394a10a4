#include "agent/KVRTestInstance.h"

KVRTestInstance::KVRTestInstance() = default;
KVRTestInstance::~KVRTestInstance() = default;

void KVRTestInstance::HandleMessage(std::string&)
{
}

std::string KVRTestInstance::GetVersionString()
{
    return "5.60.56001";
}
