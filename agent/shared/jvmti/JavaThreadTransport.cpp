/*
 * Carries agent requests and replies over a Java thread. `bind` sets the thread's JNIEnv and
 * communicator object. `connect` looks up the static readCommand of JavaCommunication and
 * Buffer.limit, then makes a reply writer bound to the communicator and an empty reader.
 * `nextRequest` pulls direct ByteBuffers from Java and points the reader at their memory, so each
 * request is read in place until the next one is fetched. `disconnect` and the destructor release
 * the request, the writer, the reader and the class's global reference. The global reference is
 * released through an env fetched from LiveProfiling, since that may happen on another thread.
 */
#include "JavaThreadTransport.h"

#include <mutex>

#include "ByteArrayDataReader.h"
#include "JavaDataWriter.h"
#include "LiveProfiling.h"
#include "LiveProfilingSession.h"
#include "MessageUtil.h"

namespace {

// A class or method of the agent's own archive; a missing one is fatal.
jclass findClass(JNIEnv *env, const char *name)
{
    // The exception is cleared before requireFound, so no JNI call made later on this thread runs
    // with one pending.
    jclass found = env->FindClass(name);
    if (found == nullptr)
        env->ExceptionClear();
    LiveProfiling::instance().requireFound(found, name);
    return found;
}

jmethodID findMethod(JNIEnv *env, jclass owner, bool isStatic, const char *name, const char *signature, const char *what)
{
    jmethodID found = isStatic ? env->GetStaticMethodID(owner, name, signature) : env->GetMethodID(owner, name, signature);
    if (found == nullptr)
        env->ExceptionClear();
    LiveProfiling::instance().requireFound(found, what);
    return found;
}

} // namespace

// Nothing is usable until bind gives an env and connect makes the writer and reader.
JavaThreadTransport::JavaThreadTransport()
    : env(nullptr), javaCommunicator(nullptr), request(nullptr), communicationClass(nullptr), readCommandMethod(nullptr),
      limitMethod(nullptr)
{
}

JavaThreadTransport::~JavaThreadTransport()
{
    releaseJavaClass();
}

// An existing writer is rebound to the new env and communicator; the reader holds no Java state
// and is left alone.
void JavaThreadTransport::bind(JNIEnv *newEnv, jobject newJavaCommunicator)
{
    env = newEnv;
    javaCommunicator = newJavaCommunicator;
    if (javaWriter != nullptr)
        javaWriter->setJavaPointers(newEnv, newJavaCommunicator);
}

// Null before connect and after disconnect.
DataReader *JavaThreadTransport::reader()
{
    return requestReader.get();
}

DataWriter *JavaThreadTransport::writer()
{
    return javaWriter.get();
}

// Fails only when bind has given no env. It disconnects first, so calling it again drops the
// previous class reference, request and writer instead of leaking them.
bool JavaThreadTransport::connect()
{
    if (env == nullptr) {
        MessageUtil::message("ERROR: No Java thread serves the command loop.");
        return false;
    }
    disconnect();
    jclass local = findClass(env, "com/orvane/agent/java/JavaCommunication");
    // The global reference keeps the class usable after this call's local references are gone;
    // readCommandMethod is looked up on it.
    communicationClass = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    readCommandMethod = findMethod(env, communicationClass, true, "readCommand", "()Ljava/nio/ByteBuffer;",
                                   "JavaCommunication.readCommand()");
    // limit is declared on java.nio.Buffer, so looking it up there serves any ByteBuffer
    // readCommand returns.
    jclass buffer = findClass(env, "java/nio/Buffer");
    limitMethod = findMethod(env, buffer, false, "limit", "()I", "Buffer.limit()");
    env->DeleteLocalRef(buffer);

    javaWriter.reset(new JavaDataWriter(env, javaCommunicator));
    // The reader starts with no bytes (null, -1) until nextRequest gives it a buffer.
    requestReader.reset(new ByteArrayDataReader(nullptr, -1));
    return true;
}

// Returns false only when readCommand yields null or throws. Buffers that are empty, whose limit
// call throws, or that are not direct are skipped and the next one is asked for.
bool JavaThreadTransport::nextRequest()
{
    for (;;) {
        // One request's local reference lives at a time. The reader points into that buffer's
        // memory, so bytes read from it are valid only until the next call.
        releaseRequest();
        request = env->CallStaticObjectMethod(communicationClass, readCommandMethod);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            request = nullptr;
        }
        // No buffer: the Java side has no more requests.
        if (request == nullptr)
            return false;
        jint length = env->CallIntMethod(request, limitMethod);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            // A limit that threw counts as 0, so the buffer is skipped below.
            length = 0;
        }
        // Null for a buffer that is not direct; such a buffer is skipped like an empty one.
        void *address = env->GetDirectBufferAddress(request);
        if (length > 0 && address != nullptr) {
            // Each buffer holds whole requests: a short one ends at the
            // buffer's end instead of reading beyond it.
            requestReader->setByteArray(address, length);
            return true;
        }
    }
}

void JavaThreadTransport::releaseRequest()
{
    // Without an env the reference cannot be deleted and is just forgotten.
    if (request != nullptr && env != nullptr)
        env->DeleteLocalRef(request);
    request = nullptr;
}

// The request goes first, then writer and reader, then the class whose methods they used.
void JavaThreadTransport::disconnect()
{
    releaseRequest();
    javaWriter.reset();
    requestReader.reset();
    releaseJavaClass();
}

void JavaThreadTransport::releaseJavaClass()
{
    // Possibly on another thread than the one that served the loop.
    JNIEnv *here = communicationClass != nullptr ? LiveProfiling::instance().getJNIEnv() : nullptr;
    if (here != nullptr)
        here->DeleteGlobalRef(communicationClass);
    communicationClass = nullptr;
    // The method IDs are cleared with the class they were looked up on, so a later connect must
    // look them up again.
    readCommandMethod = nullptr;
    limitMethod = nullptr;
}

// The calling Java thread serves the command loop until the connection is over.
extern "C" JNIEXPORT void JNICALL Java_com_orvane_agent_Agent_enterCommunication(JNIEnv *env, jclass, jobject communicator, jint port)
{
    // With no session the call is reported and the Java thread returns at once instead of serving
    // the loop.
    if (LiveProfiling::instance().getSession() == nullptr) {
        LiveProfiling::instance().reportNoSession(NoSessionReport::AGENT);
        return;
    }
    LiveProfiling::instance().getSession()->javaCommThreadEnter(env, communicator, port);
}
