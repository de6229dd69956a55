#ifndef AGENT_CLASSPROFILINGSESSION_H
#define AGENT_CLASSPROFILINGSESSION_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ClassData;
class DataReader;
class DataWriter;
class MethodDesc;
class ProfilingSession;

// The classes and methods of a session: owns the two lists, decides which
// classes are filtered (recorded only as calls into the filtered area) and
// view-filtered (hidden by the front end), and writes the descriptions the
// front end does not have yet. The lists change under the class lock of the
// owning session.
class ClassProfilingSession {
public:
    explicit ClassProfilingSession(ProfilingSession *session);
    virtual ~ClassProfilingSession();
    ClassProfilingSession(const ClassProfilingSession &) = delete;
    ClassProfilingSession &operator=(const ClassProfilingSession &) = delete;

    // Takes ownership and appends; the first "java.lang.Class" is remembered.
    virtual void addClassData(ClassData *classData);
    // Takes ownership and appends; null is ignored.
    virtual void addMethodDesc(MethodDesc *methodDesc);

    // Whether the dotted class name is filtered by the class filters. With
    // `requirePackage`, a class of the default package never is.
    bool isFilteredClassName(const char *dottedName, bool requirePackage);
    bool isFilteredClassNameSlash(const char *slashName, bool requirePackage);
    // Whether the front end's view filters hide the name.
    bool isViewFilteredClassName(const char *name);
    // Installs the class filters (dotted form); every method recomputes its
    // flags. Takes the class lock.
    virtual void setFilters(const std::vector<std::string> &dottedFilters, bool inclusive);
    bool areFiltersSet() const { return filtersSet; }
    bool hasViewFilters() const { return !viewFilters.empty(); }

    // Command 60: the method records not yet sent, byte 0, the class records
    // not yet sent, byte 0; all written records are marked sent.
    void handleCmdGetClasses(DataWriter *writer);
    // Command 34: U4 n and n strings replace the view filters; every class
    // and pseudo method recomputes its view-filter flag. No reply data.
    void handleCmdSetViewFilter(DataReader *reader);
    // The next command 60 sends everything again (a new front end).
    void resetDifferentialDataTransfer();
    // Records, each list closed by byte 0; with onlyUnsent only the records
    // not yet sent, which are then marked sent.
    void writeClassDescriptions(DataWriter *writer, bool onlyUnsent);
    void writeMethodDescriptions(DataWriter *writer, bool onlyUnsent);
    // The unsent method and class descriptions of `classes`, or two empty lists without a session.
    static void writeUnsentDescriptions(ClassProfilingSession *classes, DataWriter *writer);
    // The same for the front end's state poll, which comes every few
    // milliseconds and must not wait behind the class lock: two empty lists
    // without looking at the records when nothing was added or changed since
    // the last such write, and while another thread holds or waits for the
    // class lock (the records then go with a later reply). One thread (the
    // one serving the front end) calls it.
    void writeUnsentDescriptionsUnlessBusy(DataWriter *writer);
    // A record was added, or changed in what the front end must see again
    // (its `sent` cleared). Any thread.
    void noteUnsent() { unsentChanges.fetch_add(1); }
    // A record of this session's lists had `sent` cleared: the next write of
    // the unsent records looks at it again even where the lists were already
    // walked. Any thread; call it after clearing `sent`.
    void noteResend(ClassData *classData);
    void noteResend(MethodDesc *methodDesc);
    // Called with each record (a ClassData or a MethodDesc) that a write of
    // the unsent records has just put out, before it goes on: a test changes
    // the record at that moment, as another thread may. Unset, nothing runs.
    void setRecordWrittenHook(std::function<void(const void *record)> hook) { recordWritten = std::move(hook); }
    // U4 count, the dotted filters, byte inclusive.
    void writeFilterParameters(DataWriter *writer);
    // The class section of a snapshot: every class record, byte 0; every
    // method record, each followed by what `statistics` writes for it, byte 0;
    // the filter parameters.
    void write(DataWriter *writer, const std::function<void(DataWriter *, const MethodDesc *)> &statistics);
    // Reads what write wrote (snapshot `version`) into this session: the
    // records are added, the reader's IDs resolved, the filters installed.
    // `statistics` reads what follows each method record and returns false
    // when it is unusable. False when the section is.
    bool read(DataReader *reader, int version, const std::function<bool(DataReader *, MethodDesc *)> &statistics);

    ProfilingSession *getProfilingSession() const { return profilingSession; }
    // The pseudo method of probe `name` in the probes' pseudo class, made on
    // first use (with the class, unless a subclass made it before).
    MethodDesc *getAnnotationMethodDesc(const char *name);
    ClassData *getAnnotationClassData() const { return annotationClassData; }
    // The class that owns the pseudo methods of classes and packages; null
    // in a session that never made it (snapshots read back).
    ClassData *getCumulationClassData() const { return cumulationClassData; }
    // The pseudo method of the class's package, in the cumulation class,
    // made on first use (under the class lock).
    MethodDesc *getPackageMethodDesc(ClassData *classData);
    ClassData *getJavaLangClassData() const { return javaLangClassData; }
    // Copies of the lists (taken under the class lock).
    std::vector<ClassData *> getClasses();
    std::vector<MethodDesc *> getMethods();

protected:
    // Classes the agent never instruments under the call-tree collection
    // method 1; none here.
    virtual bool isHardFiltered(const char *dottedName);

    // Makes the probes' pseudo class now; the class lock is held or not yet needed.
    void makeAnnotationClassData();
    // Makes the cumulation class now and appends it.
    void makeCumulationClassData();
    // An ordinary class (component kind up to 49) gets its pseudo method,
    // named as the class, and its package's, which the views' class and
    // package levels count under; other classes get none.
    void addPseudoMethods(ClassData *classData);

    ProfilingSession *profilingSession;

private:
    std::vector<std::string> filters;
    std::vector<std::string> slashFilters;
    bool isInclusiveFilter;
    bool filtersSet;
    // Where the unsent records are found cheaply: each write of the unsent
    // records walks only the records appended since the last one
    // (`...Walked` on, under the class lock) and those queued to go again
    // (`resend...`), in list order, which is the order a walk over the whole
    // list gives. A reset walks everything once. The polls come every few
    // milliseconds while classes keep coming, so a walk over every record
    // each time costs the square of their number.
    template <class Record>
    void writeUnsent(DataWriter *writer, std::vector<Record *> &list, size_t &walked, std::vector<uint32_t> &resend, bool &walkAll);
    template <class Record>
    void queueResend(Record *record, std::vector<uint32_t> &resend);

    std::vector<MethodDesc *> methods;
    std::vector<ClassData *> classes;
    size_t methodsWalked = 0;
    size_t classesWalked = 0;
    // Guards the queues and flags below and the records' `queuedToResend`;
    // taken last, after any session lock.
    std::mutex resendLock;
    std::vector<uint32_t> resendMethods;
    std::vector<uint32_t> resendClasses;
    bool walkAllMethods = false;
    bool walkAllClasses = false;
    std::function<void(const void *)> recordWritten;
    // Counts noteUnsent(); the state poll's write remembers the count it saw.
    std::atomic<unsigned> unsentChanges{1};
    unsigned unsentChangesPolled = 0;
    std::vector<std::string> viewFilters;
    ClassData *javaLangClassData;
    ClassData *annotationClassData = nullptr;
    // Pseudo methods by probe name; guarded by the class lock.
    std::unordered_map<std::string, MethodDesc *> annotationNameToMethodDesc;
    ClassData *cumulationClassData = nullptr;
    // Pseudo methods by package; guarded by the class lock.
    std::unordered_map<std::string, MethodDesc *> packageNameToMethodDesc;
};

#endif
