/*
 * Decides which loaded classes must be retransformed when the session configuration changes or the
 * agent starts or attaches, and retransforms them. updateConfig takes the class lock, keeps the
 * old filter settings in previous, installs the new filters and probes, and then, through
 * retransformForUpdate and retransformChosen, collects changed classes, chooses among the loaded
 * classes and retransforms them in batches. The lock is released around calls into Java and around
 * retransformation, because those run class hooks that take it. The reply to an update is a
 * chosen-class count, a progress record per batch, a zero byte and a completion flag.
 * writeLoadInfo writes the filter settings and the recorded filtered-call sites.
 */
#include "ClassDecisions.h"

#include <functional>
#include <unordered_set>

#include "AnnotationInstrumentation.h"
#include "ClassData.h"
#include "ClassDecisionsPrivate.h"
#include "ClassDecisionsVm.h"
#include "ClassProfilingHelper.h"
#include "ClassProfilingSession.h"
#include "DataWriter.h"
#include "Instrumenter.h"
#include "MessageUtil.h"
#include "MethodDesc.h"
#include "bytecode/ByteCodeReader.h"

using namespace classdecisions;

namespace {

// Free class metadata is checked before each batch of this many classes.
const size_t RETRANSFORM_BATCH = 100;
// A reported amount at or below this stops retransformation.
const long long MIN_FREE_CLASS_METADATA = 0x800000;
// Classes that the first update after attaching always retransforms.
const char *const ATTACH_BASE_CLASSES[] = {"java/lang/Object", "java/lang/Thread", LOCK_SUPPORT};

// Whether classes loaded under the configuration get method hooks.
bool placesHooks(const SessionConfig *c)
{
    // instrumentationType 1 or 2 with CPU profiling enabled; the same test appears in
    // saveFiltersAndIgnored and wantsLoadedJreClasses.
    return (c->instrumentationType == 1 || c->instrumentationType == 2) && !c->disableCPUProfiling;
}

} // namespace

bool ClassDecisions::areRelevantOptionsDifferent(const SessionConfig *oldConfig, const SessionConfig *newConfig)
{
    // With no old configuration, the options count as changed.
    if (oldConfig == nullptr)
        return true;
    return oldConfig->componentDetection != newConfig->componentDetection ||
           oldConfig->utilConcurrentHandling != newConfig->utilConcurrentHandling;
}

bool ClassDecisions::areAnnotationAndExceptionalMethodsIdentical(const SessionConfig *oldConfig,
                                                                 const SessionConfig *newConfig)
{
    // With no old configuration, the sets count as different, so the first update always installs
    // probes.
    if (oldConfig == nullptr)
        return false;
    // The sizes are compared first; after that, every old entry being in the new set proves the
    // sets equal.
    if (oldConfig->probeMethods.size() != newConfig->probeMethods.size() ||
        oldConfig->exceptionalMethods.size() != newConfig->exceptionalMethods.size())
        return false;
    for (const AnnotationMethodAndClass &m : oldConfig->probeMethods)
        if (newConfig->probeMethods.count(m) == 0)
            return false;
    for (const AnnotationMethodAndClass &m : oldConfig->exceptionalMethods)
        if (newConfig->exceptionalMethods.count(m) == 0)
            return false;
    return true;
}

void ClassDecisions::saveFiltersAndIgnored(const SessionConfig *previousConfig)
{
    // Saves only when the old configuration placed hooks and filters were installed; otherwise
    // previous and prevInstrSet keep their earlier values. It must run before installFilters,
    // because it copies currentFilters.
    if (previousConfig == nullptr || (previousConfig->instrumentationType != 1 && previousConfig->instrumentationType != 2) ||
        previousConfig->disableCPUProfiling || !filtersInstalled)
        return;
    std::unique_ptr<PreviousSettings> saved(new PreviousSettings());
    saved->lineNumbers = previousConfig->lineNumbers;
    saved->componentDetection = previousConfig->componentDetection;
    saved->filters = currentFilters;
    saved->isInclusiveFilter = currentInclusive;
    saved->ignoredMethods = previousConfig->ignoredMethods;
    previous = std::move(saved);
    prevInstrSet = true;
}

namespace {

// Writes a marker byte 1, three flag bytes, a U4 filter count with the filters, and then each
// ignored method as byte 1 followed by three strings. The caller writes the 0 byte that ends the
// ignored list.
void writeSettings(DataWriter *writer, bool lineNumbers, bool componentDetection, bool inclusive,
                   const std::vector<std::string> &filters, const SessionConfig::MethodSet &ignored)
{
    writer->writeByte(1);
    writer->writeByte(lineNumbers ? 1 : 0);
    writer->writeByte(componentDetection ? 1 : 0);
    writer->writeByte(inclusive ? 1 : 0);
    writer->writeU4(static_cast<uint32_t>(filters.size()));
    for (const std::string &filter : filters)
        writer->writeString(filter.c_str());
    for (const AnnotationMethodAndClass &m : ignored) {
        writer->writeByte(1);
        writer->writeString(m.getClassName().c_str());
        writer->writeString(m.getMethodName().c_str());
        writer->writeString(m.getSignature().c_str());
    }
}

} // namespace

void ClassDecisions::writeLoadInfo(DataWriter *writer)
{
    // Current settings are written when the session was read with call-tree collection method 1
    // and CPU profiling on, the saved previous settings when there are any, and otherwise a single
    // 0 byte with nothing else.
    if (config->sessionRead && session->getCallTreeCollectionMethod() == 1 && !config->disableCPUProfiling) {
        writeSettings(writer, config->lineNumbers, config->componentDetection, currentInclusive, currentFilters,
                      config->ignoredMethods);
    } else if (prevInstrSet) {
        writeSettings(writer, previous->lineNumbers, previous->componentDetection, previous->isInclusiveFilter,
                      previous->filters, previous->ignoredMethods);
    } else {
        writer->writeByte(0);
        return;
    }
    writer->writeByte(0);

    // The filtered-call sites: each called method with the classes calling it.
    std::vector<ClassData *> met;
    // Keeps each ClassData once and in first-met order, so the closing table lists every ID
    // written above exactly once.
    std::unordered_set<ClassData *> seen;
    auto meet = [&](ClassData *c) {
        if (seen.insert(c).second)
            met.push_back(c);
    };
    for (MethodDesc *m : Instrumenter::getMethodsWithCallingClasses()) {
        ClassData *declaring = m->getClassData();
        std::unordered_set<ClassData *> *callers = Instrumenter::getCallingClasses(m);
        // Methods without a declaring class or any callers, and hard-filtered declaring classes,
        // are not written.
        if (declaring == nullptr || callers == nullptr || callers->empty() ||
            isHardFilteredClass(slashed(declaring->getClassName()).c_str()))
            continue;
        writer->writeByte(1);
        writer->writeString(m->getMethodName());
        writer->writeString(m->getMethodSignature());
        writer->writeID(declaring);
        meet(declaring);
        for (ClassData *caller : *callers) {
            writer->writeByte(1);
            writer->writeID(caller);
            meet(caller);
        }
        // A 0 byte ends this method's caller list; the 0 byte after the loop ends the list of
        // methods.
        writer->writeByte(0);
    }
    writer->writeByte(0);
    // The ID-to-name table lets the reader resolve every ID written in the call-site records.
    writer->writeU4(static_cast<uint32_t>(met.size()));
    for (ClassData *c : met) {
        writer->writeID(c);
        writer->writeString(c->getClassName());
    }
}

bool ClassDecisions::filterAnswer(const char *dottedName, const std::vector<std::string> &filters, bool inclusive,
                                  bool componentDetection) const
{
    // The pointers borrow the strings in filters and are used only during the call below.
    std::vector<const char *> pointers;
    for (const std::string &f : filters)
        pointers.push_back(f.c_str());
    // componentDetection selects the separator argument, '.' when on and '\0' when off.
    return ClassProfilingHelper::isFilteredClassName(dottedName, pointers.data(), static_cast<int>(pointers.size()),
                                                     componentDetection ? '.' : '\0', inclusive, false);
}

bool ClassDecisions::isIgnored(const SessionConfig::MethodSet &ignored, const std::string &dottedClass,
                               const char *method, const char *signature) const
{
    if (ignored.empty())
        return false;
    // An entry with "*" as both method and signature ignores every method of the class.
    return ignored.count(AnnotationMethodAndClass(dottedClass, "*", "*")) != 0 ||
           ignored.count(AnnotationMethodAndClass(dottedClass, method, signature)) != 0;
}

// Returns true as soon as one method needs a rewrite: array allocations in its bytecode (only when
// array allocations are being retransformed), a possible annotation method, or a _jspService or
// component marker method while CPU instrumentation is on. Without CPU instrumentation, marker
// classes are only recorded as possibly instrumented. It returns false when the methods cannot be
// read.
bool ClassDecisions::chooseByMethods(ClassDecisionsVm *vm, void *handle, const std::string &name,
                                     bool cpuInstrumentation)
{
    std::vector<ClassDecisionsVm::Method> methods;
    if (!vm->getMethods(handle, switches.retransformArrayAllocs, methods))
        return false;
    bool untouched = isUntouched(name);
    for (const ClassDecisionsVm::Method &m : methods) {
        if (switches.retransformArrayAllocs && !m.bytecodes.empty() &&
            Tessera::ByteCodeReader::hasArrayAllocations(reinterpret_cast<const char *>(m.bytecodes.data()),
                                                         static_cast<int>(m.bytecodes.size())))
            return true;
        if (AnnotationInstrumentation::isPossibleAnnotationClass(name.c_str(), m.name.c_str(), m.signature.c_str()))
            return true;
        // For an untouched class, only the two checks above apply.
        if (untouched)
            continue;
        int nameLength = static_cast<int>(m.name.size());
        int sigLength = static_cast<int>(m.signature.size());
        bool jspService = ClassProfilingHelper::isMethodEqual("_jspService", JSP_SERVICE_SIGNATURE, ACC_PUBLIC,
                                                              m.name.c_str(), nameLength, m.signature.c_str(),
                                                              sigLength, m.access);
        if (!jspService && !ClassProfilingHelper::isComponentMarkerMethod(m.name.c_str(), nameLength,
                                                                          m.signature.c_str(), sigLength, m.access))
            continue;
        if (cpuInstrumentation)
            return true;
        addToPossiblyInstrumentedClasses(name.c_str());
    }
    return false;
}

// For example, with 250 chosen classes the batches are 0 to 99, 100 to 199 and 200 to 249, and
// *done becomes 100, 200 and 250. Each value is written as byte 1 plus a U4 and flushed.
bool ClassDecisions::retransformInBatches(ClassDecisionsVm *vm, const std::vector<void *> &chosen,
                                          const std::vector<std::string> &names, DataWriter *writer, int *done)
{
    *done = 0;
    for (size_t start = 0; start < chosen.size(); start += RETRANSFORM_BATCH) {
        // A VM that does not say how much class metadata is left (-1) is not
        // taken as full.
        long long available = vm->getAvailablePermGen();
        // A reported amount at or below the threshold stops everything before this batch; *done
        // still holds the count of classes already finished.
        if (available >= 0 && available <= MIN_FREE_CLASS_METADATA) {
            MessageUtil::message("ERROR: not enough memory left for class metadata (%lld bytes); retransformation stops.",
                                 available);
            return false;
        }
        size_t end = std::min(chosen.size(), start + RETRANSFORM_BATCH);
        std::vector<void *> batch(chosen.begin() + static_cast<long>(start), chosen.begin() + static_cast<long>(end));
        int error = vm->retransform(batch);
        // Running out of memory ends retransformation at once and is reported as incomplete.
        if (error == ClassDecisionsVm::ERROR_OUT_OF_MEMORY)
            return false;
        // Any other batch error retries each class in the batch alone. Classes that still fail are
        // reported but do not stop the run unless they too run out of memory.
        if (error != 0) {
            MessageUtil::message("ERROR: could not retransform all classes (%d). Trying separately.", error);
            for (size_t i = start; i < end; i++) {
                int one = vm->retransform(std::vector<void *>(1, chosen[i]));
                if (one == 0)
                    continue;
                MessageUtil::message("ERROR: could not retransform class %s (%d).", names[i].c_str(), one);
                if (one == ClassDecisionsVm::ERROR_OUT_OF_MEMORY)
                    return false;
            }
        }
        *done = static_cast<int>(end);
        if (writer != nullptr) {
            writer->writeByte(1);
            writer->writeU4(static_cast<uint32_t>(*done));
            writer->flush();
        }
    }
    return true;
}

// One configuration update as its steps see it: the two configurations, what
// each step found out, and the classes chosen for retransformation.
struct ClassDecisions::ConfigUpdate {
    ConfigUpdate(const SessionConfig *oldOne, const SessionConfig *newOne, DataWriter *replyWriter, ClassDecisionsVm *theVm)
        : oldConfig(oldOne), newConfig(newOne), writer(replyWriter), vm(theVm)
    {
    }
    const SessionConfig *oldConfig; // may be null
    const SessionConfig *newConfig;
    DataWriter *writer; // may be null
    ClassDecisionsVm *vm; // may be null: nothing is retransformed
    bool identical = false;          // the same probe and exceptional methods as before
    bool firstAfterAttach = false;   // the first update after attaching
    bool loadedJre = false;          // the JDK classes loaded before the hook get their hooks now
    bool cpuInstrumentation = false; // the new configuration places method hooks
    bool allClasses = false;         // every loaded class the filters let through
    bool relevant = false;           // componentDetection or utilConcurrentHandling changed
    // Classes of the trigger and exceptional methods (slash names).
    std::unordered_set<std::string> probeClasses;
    // Classes whose methods' filtered or ignored state changes, and their callers.
    std::unordered_set<std::string> changeSet;
    // Handles from getLoadedClasses, valid until retransformChosen calls endLoadedClasses.
    std::vector<ClassDecisionsVm::LoadedClass> loaded;
    // The loaded classes chosen, with their names and statuses, in one order.
    std::vector<void *> chosen;
    std::vector<std::string> chosenNames;
    std::vector<int> chosenStatus;
    // Set to false when the class list cannot be read or the batches stop early; writeUpdateEnd
    // reports it.
    bool completed = true;
    // Tells writeUpdateEnd whether the chosen count was already written.
    bool countWritten = false;
};

namespace {

bool isPreparedWithoutError(int status)
{
    // True only for a prepared class whose status has no error bit.
    return (status & ClassDecisionsVm::STATUS_PREPARED) != 0 && (status & ClassDecisionsVm::STATUS_ERROR) == 0;
}

} // namespace

void ClassDecisions::updateConfig(const SessionConfig *oldConfig, const SessionConfig *newConfig, DataWriter *writer,
                                  ClassDecisionsVm *vm)
{
    ConfigUpdate update(oldConfig, newConfig, writer, vm);
    // 1. Keep what the loaded classes were made with, then take the new settings.
    ClassLock lock(session);
    // Must come before installFilters and setConfig, which replace the filters and the
    // configuration this saves.
    saveFiltersAndIgnored(oldConfig);
    installFilters(newConfig);
    setConfig(newConfig);
    Instrumenter::applyConfig(newConfig);
    update.identical = areAnnotationAndExceptionalMethodsIdentical(oldConfig, newConfig);
    // Read before step 10 clears firstConfigUpdate, so every step of this update sees the same
    // value.
    update.firstAfterAttach = switches.attach && switches.firstConfigUpdate;

    // 2. Trigger and exceptional methods become probes.
    if (!update.identical || update.firstAfterAttach)
        installProbeMethods(update);

    // The first instrumenting configuration with instrument-jre also gives
    // the JDK classes loaded before the agent's hook their hooks.
    update.loadedJre = vm != nullptr && switches.jvmti11 && wantsLoadedJreClasses(newConfig);
    if (update.loadedJre)
        loadedJreClassesRetransformed = true;
    // Retransformation needs a VM and jvmti11, and in addition an old configuration, an offline
    // attach, or JDK classes that still need their hooks.
    bool mayRetransform = vm != nullptr && switches.jvmti11 &&
                          (oldConfig != nullptr || (switches.offline && switches.attach) || update.loadedJre);
    if (mayRetransform)
        retransformForUpdate(update, lock);

    // 10. The end of the reply.
    writeUpdateEnd(update);
    // These switches hold for one update only.
    switches.firstConfigUpdate = false;
    switches.retransformArrayAllocs = false;
}

void ClassDecisions::installProbeMethods(ConfigUpdate &update)
{
    // Earlier probes are removed first, so only the new configuration's methods remain.
    AnnotationInstrumentation::removeTriggerAndExceptionalMethods();
    for (const AnnotationMethodAndClass &m : update.newConfig->probeMethods) {
        std::string slash = slashed(m.getClassName());
        AnnotationInstrumentation::addAnnotationMethod(slash.c_str(), m.getMethodName().c_str(), m.getSignature().c_str(), -7, 0,
                                                       -2);
        update.probeClasses.insert(slash);
    }
    // When timeType is 2, exceptional methods are not installed; only this warning is printed.
    if (update.newConfig->timeType == 2 && !update.newConfig->exceptionalMethods.empty()) {
        MessageUtil::message("WARNING: Exceptional methods are only supported when recording elapsed times.");
        return;
    }
    for (const AnnotationMethodAndClass &m : update.newConfig->exceptionalMethods) {
        std::string slash = slashed(m.getClassName());
        AnnotationInstrumentation::addAnnotationMethod(slash.c_str(), m.getMethodName().c_str(), m.getSignature().c_str(), -8, 2,
                                                       -2);
        update.probeClasses.insert(slash);
    }
}

// Reads previous, so callers must have checked prevInstrSet.
bool ClassDecisions::filterChanges(const std::string &dottedClass, const SessionConfig *newConfig) const
{
    bool wasFiltered =
        filterAnswer(dottedClass.c_str(), previous->filters, previous->isInclusiveFilter, previous->componentDetection);
    bool isFiltered = filterAnswer(dottedClass.c_str(), currentFilters, currentInclusive, newConfig->componentDetection);
    return wasFiltered != isFiltered;
}

bool ClassDecisions::hooksChange(MethodDesc *method, const std::string &dottedClass, const SessionConfig *newConfig) const
{
    bool wasIgnored = isIgnored(previous->ignoredMethods, dottedClass, method->getMethodName(), method->getMethodSignature());
    bool nowIgnored = isIgnored(newConfig->ignoredMethods, dottedClass, method->getMethodName(), method->getMethodSignature());
    return wasIgnored != nowIgnored || filterChanges(dottedClass, newConfig);
}

// Collects the classes to rewrite because a method's ignored state or a class's filter result
// differs from the saved settings; it needs CPU instrumentation and saved settings.
void ClassDecisions::collectChangedClasses(ConfigUpdate &update)
{
    if (!update.cpuInstrumentation || !prevInstrSet)
        return;
    for (MethodDesc *m : classes->getMethods()) {
        ClassData *declaring = m->getClassData();
        if (declaring == nullptr || declaring->isPseudoClass())
            continue;
        std::string dottedClass = declaring->getClassName();
        std::string slash = slashed(dottedClass);
        if (isHardFilteredClass(slash.c_str()) || !hooksChange(m, dottedClass, update.newConfig))
            continue;
        update.changeSet.insert(slash);
        // Its callers were rewritten for the old state too.
        std::unordered_set<ClassData *> *callers = Instrumenter::getCallingClasses(m);
        if (callers == nullptr)
            continue;
        for (ClassData *caller : *callers)
            update.changeSet.insert(slashed(caller->getClassName()));
        // The caller set of this method is emptied once its callers are in the change set.
        callers->clear();
    }
    // Every class the filters now judge otherwise, also one without methods
    // or whose methods the agent never met.
    for (ClassData *c : classes->getClasses()) {
        std::string dottedClass = c->getClassName();
        // Pseudo classes, unnamed classes and array classes are skipped.
        if (c->isPseudoClass() || dottedClass.empty() || dottedClass[0] == '[')
            continue;
        std::string slash = slashed(dottedClass);
        if (!isHardFilteredClass(slash.c_str()) && filterChanges(dottedClass, update.newConfig))
            update.changeSet.insert(slash);
    }
}

void ClassDecisions::retransformForUpdate(ConfigUpdate &update, ClassLock &lock)
{
    const SessionConfig *newConfig = update.newConfig;
    // 3. The classes whose filtered or ignored state changes.
    update.cpuInstrumentation = placesHooks(newConfig);
    collectChangedClasses(update);
    // The classes loaded while the old configuration placed no hooks have
    // none, whatever the saved settings say: every class the filters let
    // through gets its hooks, as on the first configuration.
    bool loadedWithoutHooks = update.oldConfig != nullptr && !placesHooks(update.oldConfig);
    // All classes are taken when hooks are placed and either nothing was saved, the old
    // configuration placed no hooks, or the line-number setting changed.
    if (update.cpuInstrumentation && (!prevInstrSet || loadedWithoutHooks || newConfig->lineNumbers != previous->lineNumbers))
        update.allClasses = true;
    if (update.loadedJre)
        update.allClasses = true;

    // 4. Tell the Java side (without the class lock: Java code may load
    // classes, whose hooks take it on other threads); decide whether
    // anything must change.
    lock.release();
    update.vm->configurationChanged();
    lock.take();
    update.relevant = areRelevantOptionsDifferent(update.oldConfig, newConfig);
    // When nothing differs, the update ends here with completed still true and no class list read.
    if (update.changeSet.empty() && !update.allClasses && !update.relevant && update.identical && !update.firstAfterAttach)
        return;

    MessageUtil::message("Updating configuration.");
    // Array allocations are retransformed only when they are not yet on, not disabled, and the new
    // configuration asks for them.
    switches.retransformArrayAllocs = !switches.arrayAllocations && !switches.noArrayAllocs && newConfig->recordArrayAlloc;
    // If the class list cannot be read, completed becomes false. Otherwise retransformChosen
    // returns with the lock released, and the take below gets it back.
    if (!update.vm->getLoadedClasses(update.loaded))
        update.completed = false;
    else
        retransformChosen(update, lock);
    // 9. Array allocations are instrumented from now on when asked for.
    lock.take();
    if (!switches.arrayAllocations)
        switches.arrayAllocations = switches.retransformArrayAllocs;
    MessageUtil::message("Configuration updated.");
}

bool ClassDecisions::chooseOnUpdate(ConfigUpdate &update, void *handle, const std::string &name)
{
    const SessionConfig *newConfig = update.newConfig;
    // For example, a class in changeSet is chosen at once, while with allClasses set any class is
    // chosen that is neither hard-filtered nor filtered by the new filters.
    bool tracked = update.changeSet.count(name) != 0 ||
                   (update.allClasses && !isHardFilteredClass(name.c_str()) &&
                    !classes->isFilteredClassNameSlash(name.c_str(), newConfig->componentDetection));
    if (tracked || (update.cpuInstrumentation && isInPossiblyInstrumentedClasses(name)))
        return true;
    // Probe classes and the annotation/optional classes are chosen only when probes or the
    // relevant options changed.
    if ((update.relevant || !update.identical) && (update.probeClasses.count(name) != 0 || isInAnnoAndOptionalClasses(name)))
        return true;
    // After attaching, a non-agent class whose constant pool has the sleep NameAndType entry is
    // chosen.
    if (update.firstAfterAttach && !startsWith(name, AGENT_PREFIX)) {
        int count = 0;
        std::vector<unsigned char> pool;
        if (update.vm->getConstantPool(handle, &count, pool) &&
            Instrumenter::hasSleepNameAndTypeEntry(count, static_cast<int>(pool.size()), pool.data()))
            return true;
    }
    return chooseByMethods(update.vm, handle, name, update.cpuInstrumentation);
}

void ClassDecisions::retransformChosen(ConfigUpdate &update, ClassLock &lock)
{
    // 5. Choose among the loaded classes.
    for (const ClassDecisionsVm::LoadedClass &c : update.loaded) {
        // Load information is added for every prepared class, including those skipped below as
        // unmodifiable.
        if (update.firstAfterAttach && isPreparedWithoutError(c.status))
            update.vm->addLoadInformation(c.handle);
        if (!c.modifiable || c.isArray || c.slashName.empty())
            continue;
        if (!chooseOnUpdate(update, c.handle, c.slashName))
            continue;
        update.chosen.push_back(c.handle);
        update.chosenNames.push_back(c.slashName);
        update.chosenStatus.push_back(c.status);
    }
    // 6. The name sets have served.
    if (update.cpuInstrumentation)
        possiblySpecialInstrumentedClasses.clear();
    if (update.relevant || !update.identical)
        annoAndOptionalClasses.clear();
    if (update.writer != nullptr) {
        // The count goes out before any progress record so the reader knows how many classes to
        // expect.
        update.writer->writeU4(static_cast<uint32_t>(update.chosen.size()));
        update.writer->flush();
        update.countWritten = true;
    }
    // Retransformation runs the class hooks, and the Java calls below may
    // load classes: both need the lock free.
    lock.release();
    // 7. Retransform in batches.
    MessageUtil::message("Retransforming %d class files.", static_cast<int>(update.chosen.size()));
    int done = 0;
    update.completed = retransformInBatches(update.vm, update.chosen, update.chosenNames, update.writer, &done);
    // 8. After attaching, the Java side learns the components.
    if (update.firstAfterAttach)
        registerAttachedClasses(update, lock);
    // Handles are released only now, because registerAttachedClasses still uses them.
    update.vm->endLoadedClasses();
}

// Runs with the lock released and takes it only around each component registration, because
// checkAnnotatedComponent and registerClass call into Java.
void ClassDecisions::registerAttachedClasses(ConfigUpdate &update, ClassLock &lock)
{
    for (const ClassDecisionsVm::LoadedClass &c : update.loaded) {
        if (!isPreparedWithoutError(c.status) || c.slashName.empty())
            continue;
        int type = update.vm->checkAnnotatedComponent(c.handle, dotted(c.slashName));
        if (type <= 0)
            continue;
        lock.take();
        Instrumenter::registerComponentType(dotted(c.slashName).c_str(), type);
        lock.release();
    }
    // Only chosen classes that were prepared without error are registered with the Java side.
    for (size_t i = 0; i < update.chosen.size(); i++) {
        if (isPreparedWithoutError(update.chosenStatus[i]))
            update.vm->registerClass(update.chosen[i]);
    }
}

void ClassDecisions::writeUpdateEnd(ConfigUpdate &update)
{
    if (update.writer == nullptr)
        return;
    // If no count was written (early return or no class list), a zero count keeps the reply format
    // intact.
    if (!update.countWritten)
        update.writer->writeU4(0);
    // A 0 byte ends the progress records, and then the completion flag follows.
    update.writer->writeByte(0);
    update.writer->writeByte(update.completed ? 1 : 0);
}

void ClassDecisions::initAttach(ClassDecisionsVm *vm)
{
    if (!switches.jvmti11)
        return;
    retransformBaseClasses(vm, true, [this, vm](void *handle, const std::string &name) {
        return chooseForAttach(vm, handle, name);
    });
}

// Chooses base classes not yet seen and, when JDK classes still need their hooks, every loaded
// class that is not an agent class and that the filters let through.
void ClassDecisions::initStart(ClassDecisionsVm *vm)
{
    if (!switches.jvmti11)
        return;
    // A configuration read at start-up with instrument-jre: the JDK classes
    // the VM loaded before the agent's hook get their hooks now.
    bool loadedJre = wantsLoadedJreClasses(config.get());
    if (loadedJre)
        loadedJreClassesRetransformed = true;
    retransformBaseClasses(vm, false, [this, loadedJre](void *, const std::string &name) {
        if (seenBaseClasses.count(name) == 0 && isBaseClass(name))
            return true;
        return loadedJre && !startsWith(name, AGENT_PREFIX) && !isHardFilteredClass(name.c_str()) &&
               !classes->isFilteredClassNameSlash(name.c_str(), config->componentDetection);
    });
}

bool ClassDecisions::wantsLoadedJreClasses(const SessionConfig *c) const
{
    return switches.instrumentJre && !loadedJreClassesRetransformed && c != nullptr &&
           (c->instrumentationType == 1 || c->instrumentationType == 2) && !c->disableCPUProfiling;
}

bool ClassDecisions::isBaseClass(const std::string &name) const
{
    // With jvmti11, only LOCK_SUPPORT matches here; without it, any name starting with
    // ABSTRACT_QUEUED_PREFIX does.
    if (switches.jvmti11 ? name == LOCK_SUPPORT : startsWith(name, ABSTRACT_QUEUED_PREFIX))
        return true;
    // Thread.setName reports the new name only from a rewritten Thread; the
    // VM loads Thread before the agent can see it.
    if (name == "java/lang/Thread")
        return switches.recordThreadNameChanges;
    return (name == "java/io/ObjectStreamClass" && switches.replaceNativeMethods) ||
           ClassProfilingHelper::isComponentClass(name.c_str()) || Instrumenter::isNetIoClass(name.c_str());
}

// Retransforms every chosen class in one call, without batches or a metadata check. On error it
// retries each class alone and only reports failures.
void ClassDecisions::retransformBaseClasses(ClassDecisionsVm *vm, bool report,
                                            const std::function<bool(void *, const std::string &)> &choose)
{
    std::vector<ClassDecisionsVm::LoadedClass> loaded;
    if (!vm->getLoadedClasses(loaded))
        return;
    std::vector<void *> chosen;
    std::vector<std::string> names;
    for (const ClassDecisionsVm::LoadedClass &c : loaded) {
        if (!c.modifiable || c.isArray || c.slashName.empty())
            continue;
        if (choose(c.handle, c.slashName)) {
            chosen.push_back(c.handle);
            names.push_back(c.slashName);
        }
    }
    if (report)
        MessageUtil::message("Retransforming %d base class files.", static_cast<int>(chosen.size()));
    if (!chosen.empty()) {
        int error = vm->retransform(chosen);
        if (error != 0) {
            MessageUtil::message("ERROR: could not retransform all classes (%d). Trying separately.", error);
            for (size_t i = 0; i < chosen.size(); i++) {
                int one = vm->retransform(std::vector<void *>(1, chosen[i]));
                if (one != 0)
                    MessageUtil::message("ERROR: could not retransform class %s (%d).", names[i].c_str(), one);
            }
        }
    }
    // Handles are released whether or not anything was retransformed.
    vm->endLoadedClasses();
    if (report)
        MessageUtil::message("Base classes instrumented.");
}

// The tests run in order: the attach base classes on the first update after attaching, then the
// constant-pool sleep check when cobalt is set, and otherwise classes outside java and sun/misc
// that declare a loadClass method with either of the two signatures.
bool ClassDecisions::chooseForAttach(ClassDecisionsVm *vm, void *handle, const std::string &name)
{
    if (switches.attach && switches.firstConfigUpdate) {
        for (const char *base : ATTACH_BASE_CLASSES)
            if (name == base)
                return true;
        if (startsWith(name, ABSTRACT_QUEUED_PREFIX) ||
            (name == "java/io/ObjectStreamClass" && switches.replaceNativeMethods) ||
            ClassProfilingHelper::isComponentClass(name.c_str()) || Instrumenter::isNetIoClass(name.c_str()))
            return true;
    }
    if (switches.cobalt) {
        // Under cobalt, agent classes are never chosen and only the sleep entry decides.
        if (startsWith(name, AGENT_PREFIX))
            return false;
        int count = 0;
        std::vector<unsigned char> pool;
        return vm->getConstantPool(handle, &count, pool) &&
               Instrumenter::hasSleepNameAndTypeEntry(count, static_cast<int>(pool.size()), pool.data());
    }
    if (startsWith(name, "java") || startsWith(name, "sun/misc"))
        return false;
    std::vector<ClassDecisionsVm::Method> methods;
    if (!vm->getMethods(handle, false, methods))
        return false;
    for (const ClassDecisionsVm::Method &m : methods) {
        if (m.name == "loadClass" && (m.signature == LOAD_CLASS_SIGNATURE || m.signature == LOAD_CLASS_RESOLVE_SIGNATURE))
            return true;
    }
    return false;
}
