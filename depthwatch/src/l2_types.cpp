// The queue records are plain values; this unit keeps the header self-contained.
#include "depthwatch/src/l2_types.h"
