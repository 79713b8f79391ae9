// Settings records and the two modes. Client and server mode are not part of this build yet.
#include "app/bin/karvel.h"

namespace karvel::bin {

Status Karvel::buildSettings() { return {}; }

Status Karvel::StartClient() { return Fail("client mode is not available in this build"); }

Status Karvel::StartServer() { return Fail("server mode is not available in this build"); }

}  // namespace karvel::bin
