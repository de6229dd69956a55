/*
 * Prints the no-session message at most once per group: exchange on each group's atomic flag lets
 * only the first caller print.
 */
#include "NoSessionReport.h"

#include "MessageUtil.h"

NoSessionReport::NoSessionReport()
{
    for (std::atomic<bool> &t : told)
        t.store(false);
}

void NoSessionReport::report(Group group)
{
    if (told[group].exchange(true))
        return;
    MessageUtil::message("The native library has not been initialized.");
    MessageUtil::message("Profiling commands will be ignored.");
    MessageUtil::message("Did you forget the -agentpath parameter?");
}
