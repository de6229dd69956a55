/*
 * A thread-local flag that enter sets and exit clears keeps a thread's boxing from nesting.
 */
#include "ProbeBoxing.h"

namespace {

thread_local bool boxing = false;

} // namespace

bool ProbeBoxing::enter()
{
    if (boxing)
        return false;
    boxing = true;
    return true;
}

void ProbeBoxing::exit()
{
    boxing = false;
}
