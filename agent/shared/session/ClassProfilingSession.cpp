/*
 * Keeps the class and method lists of one profiling session, filters class names, and writes to
 * the front end the records it lacks. Records enter through addClassData and addMethodDesc under
 * the class lock, which also stores each record's list owner and position. Anything that clears a
 * record's `sent` flag calls noteResend, which queues that position under resendLock. The next
 * writeUnsent then walks only the queued positions and the records appended since the previous
 * walk. noteUnsent bumps a counter that the state poll compares, so it can skip polls when nothing
 * changed. Snapshots go through write and read, which share the same layout: classes, methods with
 * their statistics, then filters.
 */
#include "ClassProfilingSession.h"

#include <algorithm>
#include <cstring>

#include "ClassData.h"
#include "ClassProfilingHelper.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"

namespace {

// The pointers borrow the strings' buffers, so they stay valid only while `texts` is unchanged and
// alive.
std::vector<const char *> pointersOf(const std::vector<std::string> &texts)
{
    std::vector<const char *> result;
    for (const std::string &t : texts)
        result.push_back(t.c_str());
    return result;
}

// Adapts the stored string lists to the helper's array form; the vector of pointers lives only for
// this call.
bool filterTest(const char *name, const std::vector<std::string> &list, char separator, bool invert, bool wildcard)
{
    std::vector<const char *> p = pointersOf(list);
    return ClassProfilingHelper::isFilteredClassName(name, p.data(), static_cast<int>(p.size()), separator, invert, wildcard);
}

// Holds the session's class lock for a scope.
class ClassLock {
public:
    explicit ClassLock(ProfilingSession *s) : session(s) { session->enterMonitor(IM_CLASS); }
    ~ClassLock() { session->exitMonitor(IM_CLASS, false); }
    ClassLock(const ClassLock &) = delete;
    ClassLock &operator=(const ClassLock &) = delete;

private:
    ProfilingSession *session;
};

} // namespace

// Each constructed session stamps record i of the shared non-instance records with array type i,
// so the type code is present once any class session exists.
ClassProfilingSession::ClassProfilingSession(ProfilingSession *session)
    : profilingSession(session), isInclusiveFilter(false), filtersSet(false), javaLangClassData(nullptr)
{
    for (int i = 0; i < ClassData::NON_INSTANCE_CLASS_COUNT; i++)
        g_nonInstanceClassData[i].setArrayType(i);
}

// The session owns every record it appended, including pseudo classes and records read from a
// snapshot, and frees them here.
ClassProfilingSession::~ClassProfilingSession()
{
    for (MethodDesc *m : methods)
        delete m;
    for (ClassData *c : classes)
        delete c;
}

void ClassProfilingSession::addClassData(ClassData *classData)
{
    if (classData == nullptr)
        return;
    ClassLock lock(profilingSession);
    // The owner and index let queueResend find the record in this list later; the index equals the
    // position because records are only appended.
    classData->listOwner = this;
    classData->listIndex = static_cast<uint32_t>(classes.size());
    classes.push_back(classData);
    noteUnsent();
    // Only the first class with the java.lang.Class flag is kept; later ones with the same name
    // are still appended.
    if (javaLangClassData == nullptr && classData->getIsJavaLangClass())
        javaLangClassData = classData;
}

void ClassProfilingSession::addMethodDesc(MethodDesc *methodDesc)
{
    if (methodDesc == nullptr)
        return;
    ClassLock lock(profilingSession);
    methodDesc->listOwner = this;
    methodDesc->listIndex = static_cast<uint32_t>(methods.size());
    methods.push_back(methodDesc);
    noteUnsent();
}

bool ClassProfilingSession::isHardFiltered(const char *)
{
    return false;
}

// A null name is never filtered; without installed filters only the hard filter under collection
// method 1 can filter.
bool ClassProfilingSession::isFilteredClassName(const char *dottedName, bool requirePackage)
{
    if (dottedName == nullptr)
        return false;
    if (profilingSession->getCallTreeCollectionMethod() == 1 && isHardFiltered(dottedName))
        return true;
    if (!filtersSet)
        return false;
    return filterTest(dottedName, filters, requirePackage ? '.' : '\0', isInclusiveFilter, false);
}

bool ClassProfilingSession::isFilteredClassNameSlash(const char *slashName, bool requirePackage)
{
    if (slashName == nullptr)
        return false;
    // isHardFiltered expects dotted names, so a dotted copy is made for it alone; the filters
    // themselves match against the slash copies prepared in setFilters.
    if (profilingSession->getCallTreeCollectionMethod() == 1) {
        std::string dotted(slashName);
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        if (isHardFiltered(dotted.c_str()))
            return true;
    }
    if (!filtersSet)
        return false;
    return filterTest(slashName, slashFilters, requirePackage ? '/' : '\0', isInclusiveFilter, false);
}

bool ClassProfilingSession::isViewFilteredClassName(const char *name)
{
    if (viewFilters.empty() || name == nullptr)
        return false;
    // Unlike the class filters, view filters are tested with wildcards allowed and invert always
    // set, whatever isInclusiveFilter holds.
    return filterTest(name, viewFilters, '\0', true, true);
}

void ClassProfilingSession::setFilters(const std::vector<std::string> &dottedFilters, bool inclusive)
{
    ClassLock lock(profilingSession);
    filters = dottedFilters;
    slashFilters = dottedFilters;
    for (std::string &f : slashFilters)
        std::replace(f.begin(), f.end(), '.', '/');
    isInclusiveFilter = inclusive;
    filtersSet = true;
    // Methods cache filter results, so every existing method must recompute them against the new
    // filters.
    for (MethodDesc *m : methods)
        m->updateFilters(this);
}

template <class Record>
void ClassProfilingSession::writeUnsent(DataWriter *writer, std::vector<Record *> &list, size_t &walked, std::vector<uint32_t> &resend,
                                        bool &walkAll)
{
    std::vector<uint32_t> again;
    bool everything;
    {
        std::lock_guard<std::mutex> queue(resendLock);
        // The queue is taken whole, and each record's queued flag is cleared under the lock, so a
        // change made during the write queues the record again for the next call instead of being
        // lost.
        again.swap(resend);
        everything = walkAll;
        walkAll = false;
        for (uint32_t index : again)
            list[index]->queuedToResend = false;
    }
    // A record is marked sent before it is written: a change made by a
    // thread without the class lock while it is written clears the mark and
    // queues it again, and the next write sends it in its new state. Marked
    // after the write, the record would keep its mark and the front end the
    // old state.
    auto writeIfUnsent = [&](Record *r) {
        if (!r->claimUnsent())
            return;
        r->write(writer);
        if (recordWritten)
            recordWritten(r);
    };
    // With walked = 5, 8 records and queued {6, 2}: sorting gives {2, 6}, record 2 is written
    // here, the loop stops at 6, and the walk over 5 to 7 covers 6.
    size_t from = everything ? 0 : walked;
    if (!everything) {
        // Records at or past `from` come with the walk below.
        std::sort(again.begin(), again.end());
        for (uint32_t index : again) {
            if (index >= from)
                break;
            writeIfUnsent(list[index]);
        }
    }
    for (size_t i = from; i < list.size(); i++)
        writeIfUnsent(list[i]);
    // Every record is now either written or already sent, so the next call starts past them unless
    // a record is queued again.
    walked = list.size();
}

template <class Record>
void ClassProfilingSession::queueResend(Record *record, std::vector<uint32_t> &resend)
{
    std::lock_guard<std::mutex> queue(resendLock);
    // The flag keeps an index from entering the queue twice between writes.
    if (record->queuedToResend)
        return;
    record->queuedToResend = true;
    resend.push_back(record->listIndex);
}

void ClassProfilingSession::noteResend(ClassData *classData)
{
    queueResend(classData, resendClasses);
    noteUnsent();
}

void ClassProfilingSession::noteResend(MethodDesc *methodDesc)
{
    queueResend(methodDesc, resendMethods);
    noteUnsent();
}

void ClassProfilingSession::writeClassDescriptions(DataWriter *writer, bool onlyUnsent)
{
    ClassLock lock(profilingSession);
    if (onlyUnsent) {
        writeUnsent(writer, classes, classesWalked, resendClasses, walkAllClasses);
    } else {
        for (ClassData *c : classes)
            c->write(writer);
    }
    // The zero byte closes the list even when no record was written.
    writer->writeByte(0);
}

void ClassProfilingSession::writeMethodDescriptions(DataWriter *writer, bool onlyUnsent)
{
    ClassLock lock(profilingSession);
    if (onlyUnsent) {
        writeUnsent(writer, methods, methodsWalked, resendMethods, walkAllMethods);
    } else {
        for (MethodDesc *m : methods)
            m->write(writer);
    }
    writer->writeByte(0);
}

void ClassProfilingSession::writeFilterParameters(DataWriter *writer)
{
    writer->writeU4(static_cast<uint32_t>(filters.size()));
    for (const std::string &f : filters)
        writer->writeString(f.c_str());
    writer->writeByte(isInclusiveFilter ? 1 : 0);
}

// Snapshot form: all records regardless of `sent`, with each method followed by its statistics;
// read expects the same order.
void ClassProfilingSession::write(DataWriter *writer, const std::function<void(DataWriter *, const MethodDesc *)> &statistics)
{
    ClassLock lock(profilingSession);
    writeClassDescriptions(writer, false);
    for (MethodDesc *m : methods)
        m->write(writer, [&](const MethodDesc *record) { statistics(writer, record); });
    writer->writeByte(0);
    writeFilterParameters(writer);
}

bool ClassProfilingSession::read(DataReader *reader, int version, const std::function<bool(DataReader *, MethodDesc *)> &statistics)
{
    std::vector<ClassData *> readClasses;
    for (int more = reader->readByte(0); more == 1; more = reader->readByte(0)) {
        ClassData *c = new ClassData();
        bool whole = c->read(reader, version, this);
        // A partial record is added too, so the session's destructor frees it.
        addClassData(c);
        readClasses.push_back(c);
        if (!whole)
            return false;
    }
    for (int more = reader->readByte(0); more == 1; more = reader->readByte(0)) {
        MethodDesc *m = MethodDesc::read(reader);
        addMethodDesc(m);
        if (reader->getError() || !statistics(reader, m))
            return false;
    }
    if (reader->getError())
        return false;
    // Every class and method is read by now, so the IDs stored in the records (descriptors,
    // superclasses) can be resolved to the new records.
    reader->updateIDs();
    std::vector<std::string> dotted;
    uint32_t count = reader->readU4(0);
    for (uint32_t i = 0; i < count && !reader->getError(); i++) {
        char *text = reader->readString(nullptr);
        if (text == nullptr)
            break;
        dotted.emplace_back(text);
        delete[] text;
    }
    // Version 1 snapshots carry no inclusive byte; their filters count as not inclusive.
    bool inclusive = version != 1 && reader->readByte(0) == 1;
    if (reader->getError())
        return false;
    setFilters(dotted, inclusive);
    reader->updateIDs();
    // Records read from a snapshot skip setDisplayName, so once the IDs resolve each class pseudo
    // method learns here that its class has a display name.
    for (ClassData *c : readClasses) {
        if (c->getDisplayName() != nullptr && c->classMethodDesc != nullptr)
            c->classMethodDesc->setHasDisplayName(true);
    }
    return true;
}

// Methods come before classes, the order command 60 replies in.
void ClassProfilingSession::handleCmdGetClasses(DataWriter *writer)
{
    writeMethodDescriptions(writer, true);
    writeClassDescriptions(writer, true);
}

void ClassProfilingSession::writeUnsentDescriptions(ClassProfilingSession *classes, DataWriter *writer)
{
    // Two zero bytes are two empty lists, the same shape a session would write with nothing
    // unsent.
    if (classes == nullptr) {
        writer->writeByte(0);
        writer->writeByte(0);
        return;
    }
    classes->handleCmdGetClasses(writer);
}

void ClassProfilingSession::writeUnsentDescriptionsUnlessBusy(DataWriter *writer)
{
    // Read before the records: a change made while they are written counts
    // for the next poll.
    unsigned changes = unsentChanges.load();
    // A holder of the class lock may wait for the heap lock, whose holder
    // may be applying the frees of a large collection or stall in the C
    // library's allocator after one: for seconds.
    if (changes == unsentChangesPolled || !profilingSession->tryEnterMonitor(IM_CLASS)) {
        // The unchanged count is checked first, so an idle poll never touches the lock; a busy
        // lock leaves the count unpolled and the next poll tries again.
        writer->writeByte(0);
        writer->writeByte(0);
        return;
    }
    handleCmdGetClasses(writer);
    profilingSession->exitMonitor(IM_CLASS, false);
    // The count read before the write is stored only after a full write; unsentChanges starts at 1
    // against 0 here, so the first poll always writes.
    unsentChangesPolled = changes;
}

void ClassProfilingSession::handleCmdSetViewFilter(DataReader *reader)
{
    uint32_t count = reader->readU4(0);
    std::vector<std::string> received;
    for (uint32_t i = 0; i < count && !reader->getError(); i++) {
        char *text = reader->readString(nullptr);
        if (text == nullptr)
            break;
        received.emplace_back(text);
        delete[] text;
    }
    // The strings are read before the lock is taken, so no other thread waits on the class lock
    // while the stream is read.
    ClassLock lock(profilingSession);
    viewFilters = received;
    for (ClassData *c : classes) {
        // Pseudo classes keep their flag; pseudo methods are tested by their own names, which are
        // class, package or probe names.
        if (!c->isPseudoClass())
            c->setIsViewFiltered(isViewFilteredClassName(c->getClassName()));
    }
    for (MethodDesc *m : methods) {
        if (m->getClassData() != nullptr && m->getClassData()->isPseudoClass())
            m->setIsViewFiltered(isViewFilteredClassName(m->getMethodName()));
    }
}

void ClassProfilingSession::resetDifferentialDataTransfer()
{
    ClassLock lock(profilingSession);
    for (ClassData *c : classes)
        c->setSent(false);
    for (MethodDesc *m : methods) {
        m->setSent(false);
        // Copies of a method carry their own flag and must go again too.
        m->forEachCopy([](MethodDesc *copy) { copy->setSent(false); });
    }
    {
        std::lock_guard<std::mutex> queue(resendLock);
        // The next write of unsent records walks from index 0, whatever was walked before.
        walkAllClasses = true;
        walkAllMethods = true;
    }
    // Without this count change the state poll would see no change and never send the reset
    // records.
    noteUnsent();
}

std::vector<ClassData *> ClassProfilingSession::getClasses()
{
    ClassLock lock(profilingSession);
    return classes;
}

std::vector<MethodDesc *> ClassProfilingSession::getMethods()
{
    ClassLock lock(profilingSession);
    return methods;
}

void ClassProfilingSession::makeAnnotationClassData()
{
    if (annotationClassData != nullptr)
        return;
    // The qualified call bypasses any subclass override of addClassData.
    annotationClassData = new ClassData("_orvane_annotation_class", ClassData::COMPONENT_ANNOTATION);
    ClassProfilingSession::addClassData(annotationClassData);
}

void ClassProfilingSession::makeCumulationClassData()
{
    if (cumulationClassData != nullptr)
        return;
    cumulationClassData = new ClassData("_orvane_cumul_class", ClassData::COMPONENT_CUMULATION);
    ClassProfilingSession::addClassData(cumulationClassData);
}

void ClassProfilingSession::addPseudoMethods(ClassData *classData)
{
    // Returns early when no cumulation class exists, or when the class is a pseudo class
    // (component type above 49).
    if (cumulationClassData == nullptr || classData->getComponentType() > ClassData::COMPONENT_PSEUDO_LIMIT)
        return;
    const char *name = classData->getClassName();
    MethodDesc *classMethod = new MethodDesc(cumulationClassData, name, -1, "()V", -1, this, name);
    addMethodDesc(classMethod);
    classData->classMethodDesc = classMethod;
    classData->packageMethodDesc = getPackageMethodDesc(classData);
}

MethodDesc *ClassProfilingSession::getPackageMethodDesc(ClassData *classData)
{
    if (cumulationClassData == nullptr)
        return nullptr;
    std::string name = classData->getClassName();
    size_t dot = name.rfind('.');
    // "com.a.B" gives "com.a"; a name with no dot, such as "Main", gives "[default package]".
    std::string package = dot == std::string::npos ? "[default package]" : name.substr(0, dot);
    ClassLock lock(profilingSession);
    // operator[] inserts a null slot for a new package; filling it under the lock makes one method
    // per package.
    MethodDesc *&slot = packageNameToMethodDesc[package];
    if (slot == nullptr) {
        slot = new MethodDesc(cumulationClassData, package.c_str(), -1, "()V", -1, this, package.c_str());
        addMethodDesc(slot);
    }
    return slot;
}

MethodDesc *ClassProfilingSession::getAnnotationMethodDesc(const char *name)
{
    // The thread and class monitors are taken together for the lookup, the insertion and the
    // possible creation of the probes' class.
    profilingSession->enterMonitor(IM_THREAD | IM_CLASS);
    makeAnnotationClassData();
    MethodDesc *&slot = annotationNameToMethodDesc[name];
    if (slot == nullptr) {
        slot = new MethodDesc(annotationClassData, name, -1, "()V", -1, this, nullptr);
        addMethodDesc(slot);
    }
    MethodDesc *result = slot;
    profilingSession->exitMonitor(IM_THREAD | IM_CLASS, false);
    return result;
}
