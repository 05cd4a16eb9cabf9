// Compiled only for its class-hierarchy dump: the driver's virtual table as
// the compiler lays it out.
#include "driver/jx3_50m.h"

// Replaces only the byte form of LoadFromCache, so its table tells the two
// LoadFromCache slots apart.
class ByteCacheProbe final : public JX3_50M {
  public:
    using JX3_50M::LoadFromCache;
    int LoadFromCache(const unsigned char*, int) override { return 0; }
};
