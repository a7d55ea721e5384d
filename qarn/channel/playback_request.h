#pragma once

// The request type lives below the framework, where the playback plan's
// interface names it too.
#include "qarn/interfaces/playback_request.h"
