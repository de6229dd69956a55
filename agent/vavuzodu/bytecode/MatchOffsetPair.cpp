/*
 * Pooled lookupswitch match-offset pairs, plus the shared pool for vectors of them.
 */
#include "bytecode/MatchOffsetPair.h"

#include "structures/InstancePool.h"

namespace Tessera {

ts_helper::StandaloneInstancePool<MatchOffsetPair *> &matchOffsetPairVectorPool = *new ts_helper::StandaloneInstancePool<MatchOffsetPair *>();

MatchOffsetPair *MatchOffsetPair::getInstance(int match, int offset)
{
    // A reused instance gets both fields set here, so no old values carry over.
    MatchOffsetPair *p = ts_helper::poolOf<MatchOffsetPair>().getInstance();
    p->match = match;
    p->offset = offset;
    return p;
}

void MatchOffsetPair::freeInstance() { ts_helper::poolOf<MatchOffsetPair>().freeInstance(this); }

} // namespace Tessera
