// The platform as the program sees it. On Windows the system's own headers take this header's place.
#pragma once

#include "gdiplus_flat.h"
#include "win_process.h"
#include "win_text.h"
#include "win_types.h"
