#pragma once
// The local world of the relay tests lives with the local relays, shared with other test suites.
#include "testing/localrelay/local_world.h"
