/*
 * The live class sub-session extends the base class session in three ways. Each added class gets a
 * load time and pseudo methods. Each added method descriptor is checked for Thread.sleep(J)V,
 * Object.wait(J)V and any Object.<init>, and the sleep and wait descriptors go to the CPU session
 * once found. Configuration updates, load-info replies and hard filtering all go through the
 * ClassDecisions member. Filter changes hold the class lock and make the live class helper recount
 * its classes when that helper serves this session.
 */
#include "LiveClassProfilingSession.h"

#include <cstring>
#include <mutex>
#include <string>

#include "ClassData.h"
#include "ClassDecisionsJvmti.h"
#include "ClassProfilingHelper.h"
#include "Counter.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "CpuProfilingSession.h"
#include "LiveClassProfilingHelper.h"
#include "LiveProfiling.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"
#include "SessionLock.h"

namespace {

// A null signature matches any signature, so a lookup for Object.<init> accepts whichever
// constructor comes first.
bool is(const MethodDesc *m, const char *className, const char *name, const char *signature)
{
    return strcmp(m->getClassData()->getClassName(), className) == 0 && strcmp(m->getMethodName(), name) == 0 &&
           (signature == nullptr || strcmp(m->getMethodSignature(), signature) == 0);
}

} // namespace

LiveClassProfilingSession::LiveClassProfilingSession(ProfilingSession *session)
    : ClassProfilingSession(session), decisions(this, session), sleepMethodDesc(nullptr), waitMethodDesc(nullptr),
      objectInitMethodDesc(nullptr)
{
    makeAnnotationClassData();
    makeCumulationClassData();
}

bool LiveClassProfilingSession::isHardFiltered(const char *dottedName)
{
    // The decisions take slash-separated names, so "java.lang.Thread" is asked as
    // "java/lang/Thread".
    std::string slash(dottedName);
    for (char &c : slash) {
        if (c == '.')
            c = '/';
    }
    // The same answer as the class decisions give, with the agent's switches
    // (attached, class sharing, instrument-jre).
    return decisions.isHardFilteredClass(slash.c_str());
}

void LiveClassProfilingSession::addClassData(ClassData *classData)
{
    if (classData == nullptr)
        return;
    ClassProfilingSession::addClassData(classData);
    // The load time is stored in milliseconds in 32 bits, so it wraps after 2^32 ms, about 49.7
    // days of counter time.
    classData->setLoadTime(static_cast<uint32_t>(Counter::getUsec() / 1000));
    addPseudoMethods(classData);
}

void LiveClassProfilingSession::setFilters(const std::vector<std::string> &dottedFilters, bool inclusive)
{
    // The lock stays held from installing the filters to the recount, so every registered class is
    // judged by the new filters.
    SessionLock lock(getProfilingSession(), IM_CLASS);
    ClassProfilingSession::setFilters(dottedFilters, inclusive);
    LiveClassProfilingHelper *classes = LiveProfiling::instance().getClassHelper();
    if (classes != nullptr && classes->getSession() == this)
        classes->recountClasses();
}

void LiveClassProfilingSession::addMethodDesc(MethodDesc *methodDesc)
{
    if (methodDesc == nullptr)
        return;
    ClassProfilingSession::addMethodDesc(methodDesc);
    // Once all three descriptors are known, later descriptors skip the string comparisons.
    if (sleepMethodDesc != nullptr && waitMethodDesc != nullptr && objectInitMethodDesc != nullptr)
        return;
    // is() dereferences the class data, so a descriptor without it cannot be matched.
    if (methodDesc->getClassData() == nullptr)
        return;
    if (sleepMethodDesc == nullptr && is(methodDesc, "java.lang.Thread", "sleep", "(J)V")) {
        sleepMethodDesc = methodDesc;
        // The pair is handed on as soon as either is found, so the other one may still be null
        // then.
        handWaitMethods();
    } else if (waitMethodDesc == nullptr && is(methodDesc, "java.lang.Object", "wait", "(J)V")) {
        waitMethodDesc = methodDesc;
        handWaitMethods();
    } else if (objectInitMethodDesc == nullptr && is(methodDesc, "java.lang.Object", "<init>", nullptr))
        objectInitMethodDesc = methodDesc;
}

void LiveClassProfilingSession::handWaitMethods()
{
    // Where Thread.sleep and Object.wait are written in Java they carry hooks:
    // the CPU session opens a wait when they are entered, so that the time
    // inside them around the native sleep or wait is not run time.
    if (CpuProfilingSession *cpu = LiveProfiling::instance().getCpuSession())
        cpu->setWaitMethods(sleepMethodDesc, waitMethodDesc);
}

void LiveClassProfilingSession::updateConfig(const SessionConfig *oldConfig, const SessionConfig *newConfig,
                                             DataWriter *writer, LiveProfiling *edge, JNIEnv *env)
{
    if (newConfig == nullptr)
        return;
    // Without VM access the decisions still update and write their reply, but no class is
    // retransformed.
    if (edge == nullptr || edge->getJvmti() == nullptr || env == nullptr) {
        decisions.updateConfig(oldConfig, newConfig, writer, nullptr);
        return;
    }
    // The classes loaded before an attach got their class-level changes at
    // the attach itself.
    ClassDecisionsJvmti vm(edge, env);
    decisions.updateConfig(oldConfig, newConfig, writer, &vm);
}

void LiveClassProfilingSession::writeLoadInfo(DataWriter *writer)
{
    profilingSession->enterMonitor(IM_CLASS);
    decisions.writeLoadInfo(writer);
    profilingSession->exitMonitor(IM_CLASS, false);
}
