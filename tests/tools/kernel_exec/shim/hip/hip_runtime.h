// HIP's runtime header: everything is already forced in by wkx_hip.h.
#include "../wkx_hip.h"
