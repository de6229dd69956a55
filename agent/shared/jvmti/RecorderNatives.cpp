// The recorder's natives: start-up from Java without JVMTI, the policies of
// probe and class methods, and the switch that hands methods to native
// recording.
#include <jni.h>

#include <string>

#include "CpuProfilingSession.h"
#include "JavaNatives.h"
#include "LiveClassProfilingSession.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"

namespace {

// The live session, or null after a once-per-process report under the AGENT group.
LiveProfilingSession *liveSession()
{
    LiveProfilingSession *session = LiveProfiling::instance().getSession();
    if (session == nullptr)
        LiveProfiling::instance().reportNoSession(NoSessionReport::AGENT);
    return session;
}

} // namespace

// Starts the recorder from Java. A null options string is taken as empty text; when its characters
// cannot be read, the recorder is not started.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_java_JavaAgentManager_init0(JNIEnv *env, jclass, jstring options,
                                                                                    jobjectArray monitors)
{
    std::string text;
    if (options != nullptr) {
        const char *chars = env->GetStringUTFChars(options, nullptr);
        if (chars == nullptr)
            return;
        text = chars;
        env->ReleaseStringUTFChars(options, chars);
    }
    LiveProfiling::instance().startRecorder(env, text.c_str(), monitors);
}

// Needs both a live session and a class session. The seven field objects are passed in their
// argument order, as one array, together with the cumulation class data.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_java_CobaltRecorder_updatePolicies0(
    JNIEnv *env, jclass, jclass type, jobject method, jobject f1, jobject f2, jobject f3, jobject f4, jobject f5, jobject f6, jobject f7)
{
    LiveProfilingSession *session = liveSession();
    LiveClassProfilingSession *classes = LiveProfiling::instance().getClassSession();
    if (session == nullptr || classes == nullptr)
        return;
    const jobject fields[7] = {f1, f2, f3, f4, f5, f6, f7};
    JavaNatives::updateRecorderPolicies(env, classes, classes->getCumulationClassData(), type, method, fields);
}

// Only with a live session are the on switch and the method ids handed to the CPU session.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_InstrumentationCallee_setNativeCobaltRecording0(JNIEnv *env, jclass,
                                                                                                       jboolean on,
                                                                                                       jlongArray ids)
{
    if (liveSession() != nullptr)
        JavaNatives::setRecorderRecording(env, on, ids, LiveProfiling::instance().getCpuSession());
}
