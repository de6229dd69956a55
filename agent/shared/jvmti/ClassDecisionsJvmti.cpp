/*
 * Gives class-decision code access to a running VM through JVMTI and JNI: it lists loaded classes,
 * reads constant pools and methods, retransforms classes and calls static Java methods on the
 * agent classes. getLoadedClasses turns each class into a global reference kept in loadedClasses,
 * and every handle it hands out stays valid only until endLoadedClasses, the next getLoadedClasses
 * or the destructor releases them. All JNI calls go through the one JNIEnv given at construction.
 * Static method IDs are looked up on first use and cached in function-local statics that every
 * instance shares.
 */
#include "ClassDecisionsJvmti.h"

#include "JvmtiBuffer.h"
#include "LiveClassProfilingHelper.h"
#include "LiveProfiling.h"
#include "MessageUtil.h"

namespace {

const jint LOCAL_FRAME_CAPACITY = 64;

// Returns whether an exception was pending and clears it. Most JNI calls must not run while an
// exception is pending, so every failing JNI step calls this before going on.
bool clearException(JNIEnv *env)
{
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionClear();
    return true;
}

} // namespace

// The JNIEnv is tied to one thread by JNI, so this object must be used on the thread that supplied
// it.
ClassDecisionsJvmti::ClassDecisionsJvmti(LiveProfiling *edge, JNIEnv *env)
    : edge(edge), jvmti(edge->getJvmti()), env(env)
{
}

ClassDecisionsJvmti::~ClassDecisionsJvmti()
{
    endLoadedClasses();
}

bool ClassDecisionsJvmti::getLoadedClasses(std::vector<LoadedClass> &classes)
{
    // Releases the handles of any earlier listing first, so callers must not keep handles across
    // calls.
    endLoadedClasses();
    // The VM hands out one local reference per class: a frame of their own,
    // made large enough for them, holds them until they are global.
    if (env->PushLocalFrame(LOCAL_FRAME_CAPACITY) != 0) {
        clearException(env);
        MessageUtil::message("ERROR: could not get loaded classes.");
        return false;
    }
    jint count = 0;
    jclass *locals = nullptr;
    // The local frame is popped on this path too, so the frame pushed above is never left open.
    if (jvmti->GetLoadedClasses(&count, &locals) != JVMTI_ERROR_NONE || locals == nullptr) {
        env->PopLocalFrame(nullptr);
        MessageUtil::message("ERROR: could not get loaded classes.");
        return false;
    }
    // If the VM refuses the extra capacity, it only leaves an exception pending; that is cleared
    // so the loop's JNI calls can run.
    if (env->EnsureLocalCapacity(count) != 0)
        clearException(env);
    classes.clear();
    classes.reserve(static_cast<size_t>(count));
    for (jint i = 0; i < count; i++) {
        // Each local reference becomes global and is deleted at once, so the number of live local
        // references stays small however many classes there are.
        jclass klass = static_cast<jclass>(env->NewGlobalRef(locals[i]));
        env->DeleteLocalRef(locals[i]);
        // A class whose global reference fails is skipped, so classes can hold fewer entries than
        // count.
        if (klass == nullptr) {
            clearException(env);
            continue;
        }
        loadedClasses.push_back(klass);
        LoadedClass c;
        c.handle = klass;
        jboolean modifiable = JNI_FALSE;
        // Modifiable only when the query succeeds and answers true; a failed query counts as not
        // modifiable.
        c.modifiable = jvmti->IsModifiableClass(klass, &modifiable) == JVMTI_ERROR_NONE && modifiable;
        jint status = 0;
        // On failure, status keeps the default that LoadedClass gives it.
        if (jvmti->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE)
            c.status = status;
        JvmtiBuffer<char> signature(jvmti);
        if (jvmti->GetClassSignature(klass, signature.out(), nullptr) == JVMTI_ERROR_NONE && signature.get() != nullptr) {
            std::string text(signature.get());
            // For example "[I" marks an array and leaves slashName empty, "Ljava/lang/String;"
            // yields slashName "java/lang/String", and a primitive signature such as "I" sets
            // neither.
            c.isArray = !text.empty() && text[0] == '[';
            if (text.size() > 2 && text[0] == 'L' && text.back() == ';')
                c.slashName = text.substr(1, text.size() - 2);
        }
        classes.push_back(c);
    }
    // The array came from JVMTI, so it goes back through Deallocate; the local references inside
    // it were already deleted one by one.
    jvmti->Deallocate(reinterpret_cast<unsigned char *>(locals));
    env->PopLocalFrame(nullptr);
    return true;
}

void ClassDecisionsJvmti::endLoadedClasses()
{
    for (jclass klass : loadedClasses)
        env->DeleteGlobalRef(klass);
    loadedClasses.clear();
}

// Copies the raw constant pool bytes and stores the entry count in *count; on failure it returns
// false and leaves both outputs untouched.
bool ClassDecisionsJvmti::getConstantPool(void *handle, int *count, std::vector<unsigned char> &bytes)
{
    jint poolCount = 0;
    jint byteCount = 0;
    JvmtiBuffer<unsigned char> pool(jvmti);
    if (jvmti->GetConstantPool(static_cast<jclass>(handle), &poolCount, &byteCount, pool.out()) != JVMTI_ERROR_NONE ||
        pool.get() == nullptr)
        return false;
    *count = poolCount;
    bytes.assign(pool.get(), pool.get() + byteCount);
    return true;
}

// Replaces methods with one entry per method whose name can be read; a method whose lookup fails
// is left out. Modifiers and bytecodes stay at their defaults when their queries fail.
bool ClassDecisionsJvmti::getMethods(void *handle, bool withBytecodes, std::vector<Method> &methods)
{
    jclass klass = static_cast<jclass>(handle);
    jint count = 0;
    JvmtiBuffer<jmethodID> ids(jvmti);
    if (jvmti->GetClassMethods(klass, &count, ids.out()) != JVMTI_ERROR_NONE)
        return false;
    methods.clear();
    for (jint i = 0; i < count; i++) {
        JvmtiBuffer<char> name(jvmti);
        JvmtiBuffer<char> signature(jvmti);
        if (jvmti->GetMethodName(ids.get()[i], name.out(), signature.out(), nullptr) != JVMTI_ERROR_NONE)
            continue;
        Method m;
        m.name = name.get();
        m.signature = signature.get();
        jint modifiers = 0;
        if (jvmti->GetMethodModifiers(ids.get()[i], &modifiers) == JVMTI_ERROR_NONE)
            m.access = modifiers;
        if (withBytecodes) {
            jint length = 0;
            JvmtiBuffer<unsigned char> code(jvmti);
            if (jvmti->GetBytecodes(ids.get()[i], &length, code.out()) == JVMTI_ERROR_NONE && code.get() != nullptr)
                m.bytecodes.assign(code.get(), code.get() + length);
        }
        methods.push_back(m);
    }
    return true;
}

// Returns the JVMTI error code, 0 for success; an empty list returns 0 without calling the VM.
int ClassDecisionsJvmti::retransform(const std::vector<void *> &classes)
{
    if (classes.empty())
        return 0;
    std::vector<jclass> list;
    list.reserve(classes.size());
    for (void *c : classes)
        list.push_back(static_cast<jclass>(c));
    return jvmti->RetransformClasses(static_cast<jint>(list.size()), list.data());
}

// -1 means that no agent class is known; the batch loop reads -1 as an unknown amount, not as
// full.
long long ClassDecisionsJvmti::getAvailablePermGen()
{
    if (edge->getAgentClass() == nullptr)
        return -1;
    return edge->getAvailablePermGen(env);
}

void ClassDecisionsJvmti::addLoadInformation(void *handle)
{
    edge->getClassHelper()->getJvmtiClassData(static_cast<jclass>(handle), env, true, true);
}

// Returns null and reports the missing method when the class is null or the lookup fails.
jmethodID ClassDecisionsJvmti::staticMethod(jclass klass, const char *name, const char *signature)
{
    if (klass == nullptr)
        return nullptr;
    jmethodID method = env->GetStaticMethodID(klass, name, signature);
    if (method == nullptr) {
        clearException(env);
        MessageUtil::message("ERROR: method %s%s of the agent not found.", name, signature);
    }
    return method;
}

int ClassDecisionsJvmti::checkAnnotatedComponent(void *handle, const std::string &dottedName)
{
    // Only a successful lookup is cached, so a failed one is tried again on the next call.
    static jmethodID check = nullptr;
    if (check == nullptr)
        check = staticMethod(edge->getAgentClass(), "checkAnnotatedComponent", "(Ljava/lang/Class;)I");
    if (check == nullptr)
        return 0;
    jint type = env->CallStaticIntMethod(edge->getAgentClass(), check, static_cast<jclass>(handle));
    // A Java exception counts as result 0, so nothing is registered.
    if (clearException(env))
        return 0;
    if (type > 0)
        edge->getClassHelper()->registerComponentType(dottedName.c_str(), type);
    return type;
}

void ClassDecisionsJvmti::registerClass(void *handle)
{
    static jmethodID registerClassMethod = nullptr;
    if (registerClassMethod == nullptr)
        registerClassMethod =
            staticMethod(edge->getInstrumentationCalleeClass(), "__orvane_registerClass", "(Ljava/lang/Class;)V");
    if (registerClassMethod == nullptr)
        return;
    env->CallStaticVoidMethod(edge->getInstrumentationCalleeClass(), registerClassMethod,
                              static_cast<jclass>(handle));
    // An exception thrown by the Java method is cleared and otherwise ignored.
    clearException(env);
}

void ClassDecisionsJvmti::configurationChanged()
{
    static jmethodID updateConfig = nullptr;
    if (updateConfig == nullptr)
        updateConfig = staticMethod(edge->getAgentClass(), "updateConfig", "()V");
    if (updateConfig == nullptr)
        return;
    env->CallStaticVoidMethod(edge->getAgentClass(), updateConfig);
    // An exception thrown by the Java side is cleared and otherwise ignored.
    clearException(env);
}
