// The client program; the build profile picks the built-in settings.
#include "client/quendarvale/client.h"
#include "client/quendarvale/client_config.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  qv::platform::CapHeapArenas();
#ifdef QV_PROFILE_LOCAL
  return qv::quendarvale::clientMain(argc, argv, qv::quendarvale::LocalConfig());
#else
  return qv::quendarvale::clientMain(argc, argv, qv::quendarvale::ProductionConfig());
#endif
}
