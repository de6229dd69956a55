/*
 * Keeps piagent's class and method records for its JVMPI binding, and rewrites class bytes as
 * classes load. Each dotted class name has one ClassData; each VM class id maps to a ClassData,
 * and each method id maps to a MethodDesc. A name's live count is the number of class ids mapped
 * to it, and numFilteredClasses and numUnfilteredClasses follow those counts. Load, unload and
 * object-move events update the id maps, and getMethodDesc asks the VM to resend a class load for
 * an unknown method id. The load hook passes bytes through the class decisions; the class that
 * first makes the main class name known also gets the main-class rewrite.
 */
#include "PiClassProfilingSession.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AgentOptions.h"
#include "AnnotationInstrumentation.h"
#include "ClassData.h"
#include "ClassModifications.h"
#include "ClassProfilingHelper.h"
#include "CpuProfilingSession.h"
#include "Instrumenter.h"
#include "InternalMonitor.h"
#include "PiProfiling.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "SessionConfig.h"
#include "SessionLock.h"
#include "io/ClassFileReader.h"
#include "io/ClassFileWriter.h"
#include "structures/ClassFile.h"
#include "structures/ConstantPoolUtil.h"
#include "structures/MethodInfo.h"

PiClassProfilingSession::PiClassProfilingSession(ProfilingSession *session, PiProfiling *edge)
    : ClassProfilingSession(session), edge(edge), decisions(this, session)
{
    makeCumulationClassData();
}

// A null record is ignored; every other record is registered with the base session and then gets
// its pseudo methods.
void PiClassProfilingSession::addClassData(ClassData *classData)
{
    if (classData == nullptr)
        return;
    ClassProfilingSession::addClassData(classData);
    addPseudoMethods(classData);
}

PiClassProfilingSession::~PiClassProfilingSession() = default;

// Called with the class monitor held by its callers. The name is turned to dotted form first, so
// "java/lang/String" and "java.lang.String" find the same record.
ClassData *PiClassProfilingSession::getLoadedClassData(const char *name)
{
    std::string dotted;
    for (const char *p = name; *p != '\0'; p++)
        dotted.push_back(*p == '/' ? '.' : *p);
    auto found = classNameToClassData.find(dotted);
    if (found != classNameToClassData.end())
        return found->second;
    // One record per class and method, whether the rewriting or the VM's
    // class load met them first.
    ClassData *classData = instrumentationReady ? Instrumenter::getClassData(dotted.c_str()) : nullptr;
    if (classData == nullptr) {
        classData = new ClassData(dotted.c_str(), this);
        addClassData(classData);
    }
    classNameToClassData.emplace(dotted, classData);
    // A new name counts as one class at once: classesOf gives 1 for a record with no live ids that
    // is not unloaded. The first mapClassId (live ids 0 to 1, max(1, 1) = 1) then changes nothing.
    if (isFilteredClassName(dotted.c_str(), true))
        numFilteredClasses++;
    else
        numUnfilteredClasses++;
    return classData;
}

void PiClassProfilingSession::setFilters(const std::vector<std::string> &dottedFilters, bool inclusive)
{
    SessionLock lock(profilingSession, IM_CLASS);
    ClassProfilingSession::setFilters(dottedFilters, inclusive);
    recountClasses();
}

// Every known name is counted again under the current filters, with its live-id count, so a class
// loaded by two loaders counts 2.
void PiClassProfilingSession::recountClasses()
{
    int filtered = 0;
    int unfiltered = 0;
    for (const auto &known : classNameToClassData) {
        if (isFilteredClassName(known.first.c_str(), true))
            filtered += classesOf(known.second);
        else
            unfiltered += classesOf(known.second);
    }
    numFilteredClasses = filtered;
    numUnfilteredClasses = unfiltered;
}

// An unloaded record counts 0; otherwise it counts its number of live class ids, at least 1.
int PiClassProfilingSession::classesOf(ClassData *classData) const
{
    if (classData->isUnloaded())
        return 0;
    auto live = liveClassIds.find(classData);
    return live != liveClassIds.end() ? std::max(1, live->second) : 1;
}

// A count of 0 or less drops the entry and marks the record unloaded; a positive count revives it.
// The difference is applied to the totals: unloading the last id gives 1 before and 0 after, so
// the change is -1.
void PiClassProfilingSession::setLiveClassIds(ClassData *classData, int liveIds)
{
    int before = classesOf(classData);
    if (liveIds > 0) {
        liveClassIds[classData] = liveIds;
        if (classData->isUnloaded())
            classData->setIsUnloaded(false);
    } else {
        liveClassIds.erase(classData);
        classData->setIsUnloaded();
    }
    countChange(classData, before);
}

void PiClassProfilingSession::countChange(ClassData *classData, int before)
{
    // The change goes to the bucket that matches the class's filter state now, which
    // recountClasses keeps in line after a filter change.
    int change = classesOf(classData) - before;
    if (isFilteredClassName(classData->getClassName(), true))
        numFilteredClasses += change;
    else
        numUnfilteredClasses += change;
}

void PiClassProfilingSession::mapClassId(void *classId, ClassData *classData)
{
    // Looking up an unknown id inserts an empty slot. Remapping id A from class X to class Y moves
    // one live id from X to Y, for example X going from 2 to 1 and Y from 0 to 1.
    ClassData *&slot = classIdToClassData[classId];
    ClassData *before = slot;
    // Mapping an id to the class it already has would count it twice, so it returns here.
    if (before == classData)
        return;
    slot = classData;
    if (before != nullptr)
        setLiveClassIds(before, liveClassIds[before] - 1);
    if (classData != nullptr)
        setLiveClassIds(classData, liveClassIds[classData] + 1);
}

// The method ids are replaced on every load. Fields are added only to a record that has none yet,
// each with its position in the event's list, including positions whose entries were skipped for a
// missing name.
void PiClassProfilingSession::addClassLoadInformation(ClassData *classData, JVMPI_Event *event)
{
    std::vector<void *> ids;
    for (jint i = 0; i < event->u.class_load.num_methods && event->u.class_load.methods != nullptr; i++)
        ids.push_back(event->u.class_load.methods[i].method_id);
    classData->setMethodIds(ids);
    classData->numInterfaces = event->u.class_load.num_interfaces;
    if (classData->hasFieldInformation())
        return;
    for (jint i = 0; i < event->u.class_load.num_static_fields && event->u.class_load.statics != nullptr; i++) {
        const JVMPI_Field &field = event->u.class_load.statics[i];
        if (field.field_name != nullptr && field.field_signature != nullptr)
            classData->addField(true, field.field_name, field.field_signature, i, nullptr);
    }
    for (jint i = 0; i < event->u.class_load.num_instance_fields && event->u.class_load.instances != nullptr; i++) {
        const JVMPI_Field &field = event->u.class_load.instances[i];
        if (field.field_name != nullptr && field.field_signature != nullptr)
            classData->addField(false, field.field_name, field.field_signature, i, nullptr);
    }
    classData->calculateReferenceMappings();
}

void PiClassProfilingSession::handleClassLoad(JVMPI_Event *event, bool requested)
{
    // A nameless event is dropped before the class monitor is taken.
    if (event->u.class_load.class_name == nullptr) {
        MessageUtil::debugOut("class load without a name ignored\n");
        return;
    }
    SessionLock lock(profilingSession, IM_CLASS);
    // The methods of a loaded class are worth asking the VM about again.
    for (jint i = 0; !methodIdsWithoutClass.empty() && i < event->u.class_load.num_methods && event->u.class_load.methods != nullptr; i++)
        methodIdsWithoutClass.erase(event->u.class_load.methods[i].method_id);
    void *classId = event->u.class_load.class_id;
    ClassData *classData = nullptr;
    // A requested load (one asked for by getMethodDesc) reuses the record already mapped to its
    // class id and skips the name look-up and the counting.
    if (requested) {
        auto known = classIdToClassData.find(classId);
        if (known != classIdToClassData.end())
            classData = known->second;
    }
    if (classData == nullptr) {
        classData = getLoadedClassData(event->u.class_load.class_name);
        addClassLoadInformation(classData, event);
        // A class of a name met before is one more class the VM holds.
        if (classId != nullptr) {
            mapClassId(classId, classData);
            // The class id's own method ids are kept so that an unload retires only this class's
            // methods.
            std::vector<void *> &ids = classIdMethodIds[classId];
            ids.clear();
            for (jint i = 0; i < event->u.class_load.num_methods && event->u.class_load.methods != nullptr; i++)
                ids.push_back(event->u.class_load.methods[i].method_id);
        }
        else if (classData->isUnloaded()) {
            // With no class id the record is only revived: countChange with 0 as the earlier count
            // adds classesOf, which is 1.
            classData->setIsUnloaded(false);
            countChange(classData, 0);
        }
        // Method records are made only for requested loads; an unrequested load ends after the
        // counting.
        if (!requested)
            return;
    }
    const char *className = classData->getClassName();
    for (jint i = 0; i < event->u.class_load.num_methods && event->u.class_load.methods != nullptr; i++) {
        const JVMPI_Method &method = event->u.class_load.methods[i];
        if (method.method_name == nullptr || method.method_signature == nullptr || method.method_id == nullptr)
            continue;
        // An existing record is kept; a null entry was retired by an unload and gets a new record.
        auto known = methodIdToMethodDesc.find(method.method_id);
        if (known != methodIdToMethodDesc.end() && known->second != nullptr)
            continue;
        // The Instrumenter's record is reused so that rewritten code and VM method ids share one
        // MethodDesc.
        MethodDesc *methodDesc = instrumentationReady ? Instrumenter::getMethodDesc(className, method.method_name, method.method_signature)
                                                      : nullptr;
        if (methodDesc == nullptr) {
            methodDesc = new MethodDesc(classData, method.method_name, -1, method.method_signature, -1, this, className);
            addMethodDesc(methodDesc);
        }
        methodDesc->setMethodId(method.method_id);
        methodIdToMethodDesc[method.method_id] = methodDesc;
    }
}

void PiClassProfilingSession::handleClassUnload(JVMPI_Event *event)
{
    SessionLock lock(profilingSession, IM_CLASS);
    // An unknown class id, or one already unmapped, is ignored.
    auto found = classIdToClassData.find(event->u.class_unload.class_id);
    if (found == classIdToClassData.end() || found->second == nullptr)
        return;
    ClassData *classData = found->second;
    // The record stays unloaded once no class of its name is left.
    mapClassId(event->u.class_unload.class_id, nullptr);
    // The method records stay (call trees point to them); their ids may
    // come back for another class. Only this class's own ids go: another
    // class of the same name (another loader's) keeps its methods.
    auto ids = classIdMethodIds.find(event->u.class_unload.class_id);
    if (ids == classIdMethodIds.end())
        return;
    // When getCallTreeCollectionMethod() returns 1, the method ids keep their records.
    if (profilingSession->getCallTreeCollectionMethod() != 1) {
        for (void *id : ids->second) {
            auto method = methodIdToMethodDesc.find(id);
            if (method != methodIdToMethodDesc.end() && method->second != nullptr && method->second->getClassData() == classData)
                method->second = nullptr;
        }
    }
    classIdMethodIds.erase(ids);
}

// A class id is an object id, so a moved class object carries its map entries and method ids to
// the new id. Its live count is unchanged because the mapping is moved, not remapped.
void PiClassProfilingSession::handleObjectMove(JVMPI_Event *event)
{
    SessionLock lock(profilingSession, IM_CLASS);
    auto found = classIdToClassData.find(event->u.obj_move.obj_id);
    if (found == classIdToClassData.end())
        return;
    ClassData *classData = found->second;
    classIdToClassData.erase(found);
    auto ids = classIdMethodIds.find(event->u.obj_move.obj_id);
    if (ids != classIdMethodIds.end()) {
        std::vector<void *> moved = std::move(ids->second);
        classIdMethodIds.erase(ids);
        classIdMethodIds[event->u.obj_move.new_obj_id] = std::move(moved);
    }
    ClassData *&slot = classIdToClassData[event->u.obj_move.new_obj_id];
    ClassData *before = slot;
    slot = classData;
    // A class that held the new id before is gone: the VM gave its id away.
    if (before != nullptr)
        setLiveClassIds(before, liveClassIds[before] - 1);
}

ClassData *PiClassProfilingSession::getClassData(jobjectID classId)
{
    // A null id returns null without taking the monitor.
    if (classId == nullptr)
        return nullptr;
    SessionLock lock(profilingSession, IM_CLASS);
    auto found = classIdToClassData.find(classId);
    return found != classIdToClassData.end() ? found->second : nullptr;
}

ClassData *PiClassProfilingSession::getArrayClassData(ClassData *elementClass)
{
    // The element's dotted name is wrapped in "[L" and ";", so "java.lang.String" gives
    // "[Ljava.lang.String;". A null element uses java.lang.Object.
    std::string name = std::string("[L") + (elementClass != nullptr ? elementClass->getClassName() : "java.lang.Object") + ";";
    SessionLock lock(profilingSession, IM_CLASS);
    return getLoadedClassData(name.c_str());
}

ClassData *PiClassProfilingSession::registerClassName(const char *dottedName)
{
    SessionLock lock(profilingSession, IM_CLASS);
    return getLoadedClassData(dottedName);
}

MethodDesc *PiClassProfilingSession::getMethodDesc(jmethodID methodId, JNIEnv *env)
{
    // Searched in this order: the method table, then the set of known misses, then the VM. The
    // class monitor is not held across the VM calls.
    if (methodId == nullptr)
        return nullptr;
    {
        SessionLock lock(profilingSession, IM_CLASS);
        auto found = methodIdToMethodDesc.find(methodId);
        if (found != methodIdToMethodDesc.end() && found->second != nullptr)
            return found->second;
        // The VM named no class for it before, and no class load named it since.
        if (methodIdsWithoutClass.count(methodId) != 0)
            return nullptr;
    }
    JVMPI_Interface *vm = edge->getInterface();
    if (env == nullptr || vm == nullptr)
        return nullptr;
    // The VM delivers the requested class load at once, on this thread.
    vm->DisableGC();
    jobjectID classId = vm->GetMethodClass(methodId);
    vm->EnableGC();
    if (classId == nullptr) {
        bool first;
        {
            SessionLock lock(profilingSession, IM_CLASS);
            // Only the first miss for an id is logged; later calls stop at the miss set.
            first = methodIdsWithoutClass.insert(methodId).second;
        }
        if (first)
            MessageUtil::debugOut("no class for method id %p\n", static_cast<void *>(methodId));
        return nullptr;
    }
    // The requested load fills the method table through handleClassLoad. The final look-up can
    // still return null, for example for a method entry with a missing name.
    vm->RequestEvent(JVMPI_EVENT_CLASS_LOAD, classId);
    SessionLock lock(profilingSession, IM_CLASS);
    auto found = methodIdToMethodDesc.find(methodId);
    return found != methodIdToMethodDesc.end() ? found->second : nullptr;
}

void PiClassProfilingSession::handleClassLoadHook(JVMPI_Event *event)
{
    // The output defaults to the unchanged bytes, so every early return leaves the class as it
    // was.
    event->u.class_load_hook.new_class_data = event->u.class_load_hook.class_data;
    event->u.class_load_hook.new_class_data_len = event->u.class_load_hook.class_data_len;
    unsigned char *newBytes = nullptr;
    int newLength = 0;
    bool changed;
    {
        SessionLock lock(profilingSession, IM_CLASS);
        changed = doInstrumentation(event->u.class_load_hook.class_data, event->u.class_load_hook.class_data_len, &newBytes, &newLength);
    }
    if (!changed || newBytes == nullptr)
        return;
    // The VM's allocator receives the rewritten bytes; the local buffer is deleted whether or not
    // the copy was made.
    void *copy = event->u.class_load_hook.malloc_f != nullptr ? event->u.class_load_hook.malloc_f(static_cast<unsigned>(newLength)) : nullptr;
    if (copy == nullptr) {
        MessageUtil::message("ERROR: no memory for the rewritten class; it stays unchanged");
    } else {
        memcpy(copy, newBytes, static_cast<size_t>(newLength));
        event->u.class_load_hook.new_class_data = static_cast<unsigned char *>(copy);
        event->u.class_load_hook.new_class_data_len = newLength;
    }
    delete[] newBytes;
}

void PiClassProfilingSession::initInstrumentation(CpuProfilingSession *cpu, const AgentOptions &options)
{
    SessionLock lock(profilingSession, IM_CLASS);
    // The method handles are passed only when there is a CPU session.
    Instrumenter::initialize(this, profilingSession, cpu != nullptr ? &cpu->getMethodHandles() : nullptr);
    instrumentationReady = true;
    // There is no native-method prefix here: native methods stay as they are.
    Instrumenter::setReplaceNativeMethods(false);
    AnnotationInstrumentation::Environment probes;
    probes.recordThreadNameChanges = options.recordThreadNameChanges;
    probes.profilerInterface = true;
    AnnotationInstrumentation::setEnvironment(probes);
    // The switches turn off allocation hooks, array-allocation rewriting and native-method
    // wrapping.
    ClassDecisions::Switches &switches = decisions.getSwitches();
    switches.instrumentJre = options.instrumentJre;
    switches.replaceNativeMethods = false;
    switches.allocationHooks = false;
    switches.arrayAllocations = false;
    switches.retransformArrayAllocs = false;
    switches.noArrayAllocs = true;
    // The main class is found as in the tool-interface build.
    switches.hasJvmti = true;
    switches.verboseInstrumentation = options.verboseInstrumentation;
    switches.saveInstrumentedClasses = options.saveInstrumentedClasses;
    switches.saveAllClasses = options.saveAllClasses;
}

void PiClassProfilingSession::updateConfig(const SessionConfig *oldConfig, const SessionConfig *newConfig)
{
    if (newConfig == nullptr)
        return;
    // The decisions take the new config outside the monitor; the probe config is then applied
    // under it, and array-allocation retransforming is forced off after every update.
    decisions.updateConfig(oldConfig, newConfig, nullptr, nullptr);
    SessionLock lock(profilingSession, IM_CLASS);
    AnnotationInstrumentation::applyConfig(newConfig);
    decisions.getSwitches().retransformArrayAllocs = false;
}

bool PiClassProfilingSession::isHardFiltered(const char *dottedName)
{
    // The decisions take slashed names: "a.b.C" is checked as "a/b/C".
    std::string slash(dottedName);
    for (char &c : slash)
        if (c == '.')
            c = '/';
    return decisions.isHardFilteredClass(slash.c_str());
}

void PiClassProfilingSession::registerComponentType(const char *className, int type)
{
    SessionLock lock(profilingSession, IM_CLASS);
    auto found = classNameToClassData.find(className);
    if (found != classNameToClassData.end())
        found->second->setComponentType(type);
    // The Instrumenter is told even when no record of that name exists yet.
    Instrumenter::registerComponentType(className, type);
}

void PiClassProfilingSession::registerDisplayName(const char *className, const char *displayName, int type)
{
    SessionLock lock(profilingSession, IM_CLASS);
    auto found = classNameToClassData.find(className);
    // The first display name set for a class is kept; later ones are ignored.
    if (found == classNameToClassData.end() || found->second->getDisplayName() != nullptr)
        return;
    ClassData *classData = found->second;
    classData->setDisplayName(displayName);
    classData->setComponentType(type);
    Instrumenter::registerComponentType(className, type);
    // When the display name is itself a known class, that class's pseudo method is used for
    // display.
    auto shown = classNameToClassData.find(displayName);
    if (shown != classNameToClassData.end())
        classData->displayClassMethodDesc = shown->second->classMethodDesc;
    Instrumenter::registerDisplayName(className, displayName, shown != classNameToClassData.end() ? shown->second->classMethodDesc : nullptr);
}

int PiClassProfilingSession::rewriteForJava(const unsigned char *bytes, int length, unsigned char **newBytes, int *newLength,
                                              bool redefining, bool instrument)
{
    // Java code never names the main class: its changes come from the class load only.
    return decisions.doInstrumentation(nullptr, bytes, length, newBytes, newLength, redefining, true, instrument);
}

bool PiClassProfilingSession::isAutoTune()
{
    SessionLock lock(profilingSession, IM_CLASS);
    const SessionConfig *config = decisions.getConfig();
    return config != nullptr && config->autoTuneInstrumentation;
}

void PiClassProfilingSession::writeNewAutoTuneMethods(DataWriter *writer)
{
    // Writing the auto-tune methods takes the thread monitor, not the class monitor.
    SessionLock lock(profilingSession, IM_THREAD);
    autoTuning.writeNewAutoTuneMethods(writer);
}

std::vector<std::string> PiClassProfilingSession::autoTune(CpuProfilingSession *cpu, bool recorderRecording)
{
    // The config is copied under the class monitor, and tuning runs on the copy without it; the
    // picked names are taken under the class, thread and dead-thread monitors. The list is empty
    // without a config or a CPU session.
    std::unique_ptr<SessionConfig> config;
    {
        SessionLock lock(profilingSession, IM_CLASS);
        const SessionConfig *current = decisions.getConfig();
        if (current == nullptr || cpu == nullptr)
            return std::vector<std::string>();
        config.reset(new SessionConfig(*current));
    }
    autoTuning.autoTuneInstrumentation(cpu, this, profilingSession, *config, recorderRecording);
    SessionLock lock(profilingSession, IM_CLASS | IM_THREAD | IM_DEAD_THREADS);
    return autoTuning.takePicked();
}

std::string PiClassProfilingSession::getMainClassName() const
{
    // The decisions keep the slashed name; it is returned in dotted form.
    std::string dotted = decisions.getMainClassName();
    for (char &c : dotted)
        if (c == '/')
            c = '.';
    return dotted;
}

namespace {

// Frees a class model when the rewriting is done.
class ClassFileHolder {
public:
    explicit ClassFileHolder(Tessera::ClassFile *classFile) : classFile(classFile) {}
    // Frees the class model on every return path; copying is deleted so it is freed exactly once.
    ~ClassFileHolder()
    {
        if (classFile != nullptr)
            classFile->freeInstance();
    }
    ClassFileHolder(const ClassFileHolder &) = delete;
    ClassFileHolder &operator=(const ClassFileHolder &) = delete;
    Tessera::ClassFile *get() const { return classFile; }

private:
    Tessera::ClassFile *classFile;
};

} // namespace

// Both outputs are reset first. The caller frees a non-null result with delete[].
bool PiClassProfilingSession::doInstrumentation(const unsigned char *bytes, int length, unsigned char **newBytes, int *newLength)
{
    *newBytes = nullptr;
    *newLength = 0;
    // The class decisions name the main class when it loads: the class that
    // makes the name known is the one that gets the main class's changes.
    bool mainKnown = !decisions.getMainClassName().empty();
    decisions.doInstrumentation(nullptr, bytes, length, newBytes, newLength, false, false, false);
    // Only the call in which the main class name goes from empty to known gets the main-class
    // rewrite: before it, the name was empty, and after it the decisions have set it.
    if (mainKnown || decisions.getMainClassName().empty())
        return *newBytes != nullptr;
    unsigned char *mainBytes = nullptr;
    int mainLength = 0;
    // The rewrite starts from the decisions' output when there is one, and from the original bytes
    // otherwise; if it fails, the decisions' output stands.
    if (modifyMainClass(*newBytes != nullptr ? *newBytes : bytes, *newBytes != nullptr ? *newLength : length, &mainBytes, &mainLength)) {
        delete[] *newBytes;
        *newBytes = mainBytes;
        *newLength = mainLength;
    }
    return *newBytes != nullptr;
}

bool PiClassProfilingSession::modifyMainClass(const unsigned char *bytes, int length, unsigned char **newBytes, int *newLength)
{
    // Read errors end here with the class left unchanged.
    ClassFileHolder holder(Tessera::ClassFileReader::readFromByteArray(bytes, length, nullptr, true, true, nullptr));
    Tessera::ClassFile *classFile = holder.get();
    if (classFile == nullptr || classFile->hasError()) {
        MessageUtil::message("ERROR: class could not be read");
        return false;
    }
    std::string dottedName = getMainClassName();
    // A class without a main method under the decisions' slashed main-class name is left as it is.
    if (!ClassDecisions::hasMainMethod(classFile, decisions.getMainClassName().c_str()))
        return false;
    decisions.verboseOut("MAIN: %s", dottedName.c_str());
    if (!ClassModifications::mainClassModifications(dottedName.c_str(), classFile))
        return false;
    // Adds a method reference to Agent.executeMain(Class, String[]) returning boolean, whose
    // constant-pool index the main method's rewrite uses.
    int executeMain = Tessera::ConstantPoolUtil::addConstantMethodrefInfo(classFile, "com/orvane/agent/Agent", "executeMain",
                                                                          "(Ljava/lang/Class;[Ljava/lang/String;)Z");
    if (!ClassModifications::modifyMainClassMain(classFile, executeMain))
        return false;
    char *written = nullptr;
    // The written buffer becomes the caller's, and the caller frees it with delete[].
    int writtenLength = Tessera::ClassFileWriter::writeToByteArray(&written, classFile);
    if (written == nullptr || writtenLength <= 0) {
        MessageUtil::message("ERROR: class %s could not be written; it stays unchanged.", dottedName.c_str());
        delete[] written;
        return false;
    }
    *newBytes = reinterpret_cast<unsigned char *>(written);
    *newLength = writtenLength;
    return true;
}
