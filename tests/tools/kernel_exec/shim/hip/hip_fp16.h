// HIP's half-precision header: the types are already forced in by wkx_hip.h.
#include "../wkx_hip.h"
