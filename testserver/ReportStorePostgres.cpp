#include "testserver/ReportStore.h"

namespace tarnserver {

std::unique_ptr<StoreBackend> MakePostgresBackend(const std::string&)
{
    return nullptr;
}

}  // namespace tarnserver
