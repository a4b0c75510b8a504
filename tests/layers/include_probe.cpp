// Compiled against one program layer's include path with PROBE_HEADER naming a header that layer may or may
// not reach.
#include PROBE_HEADER
