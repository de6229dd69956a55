// Script reading in jvmpihost: a step's words (verb:ARG:ARG...) checked and
// turned into the host's model and the events the agent gets. Each verb is a
// row of one table; the code that walks it checks a step's word count and
// thread number before the verb's own function plays it, and refuses a step
// with a number that is none.
#include "JvmpiHost.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace {

// The longest sleep step (ms) and how often await looks for its file (every 10 ms: 10 minutes).
const uintptr_t MAX_SLEEP_MS = 600000;
const int AWAIT_POLLS = 60000;

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// A step's number that is not one: the step is refused before it plays.
struct BadNumber {
    std::string text;
};

// A whole non-negative number (hex with 0x); anything else refuses the step.
uintptr_t number(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long value = text.empty() || !isdigit(static_cast<unsigned char>(text[0])) ? 0 : strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || errno != 0 || value > UINTPTR_MAX)
        throw BadNumber{text};
    return static_cast<uintptr_t>(value);
}

// A number the VM hands over as a jint (event types, sizes, statuses):
// one past its range is refused as none is.
jint jintNumber(const std::string &text)
{
    uintptr_t value = number(text);
    if (value > static_cast<uintptr_t>(INT32_MAX))
        throw BadNumber{text};
    return static_cast<jint>(value);
}

template <class T> T *idOf(const std::string &text)
{
    return reinterpret_cast<T *>(number(text));
}

// Hex digit pairs as bytes; false for anything else.
bool hexBytes(const std::string &text, std::vector<char> *bytes)
{
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        long value = strtol(pair, &end, 16);
        if (end != pair + 2 || !isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

// A thread number of a step; false (and a message) when out of range.
bool threadArg(const std::string &text, int *n)
{
    uintptr_t value = number(text);
    *n = value < static_cast<uintptr_t>(MAX_THREADS) ? static_cast<int>(value) : -1;
    if (*n < 1 || *n >= MAX_THREADS) {
        fprintf(stderr, "jvmpihost: thread %s out of range\n", text.c_str());
        return false;
    }
    return true;
}

// "NAME/SIG=MID,..." into the model class.
void addMethods(ModelClass *model, const std::string &list)
{
    for (const std::string &item : split(list, ',')) {
        size_t slash = item.find('/');
        size_t equals = item.find('=');
        if (item.empty() || slash == std::string::npos || equals == std::string::npos || equals < slash)
            continue;
        model->methods.push_back(ModelMethod{item.substr(0, slash), item.substr(slash + 1, equals - slash - 1),
                                             idOf<_jmethodID>(item.substr(equals + 1))});
    }
}

// "A/B/C" as arguments of a program's main; none for a missing word.
std::vector<std::string> mainArguments(const std::vector<std::string> &words, size_t at)
{
    return words.size() > at ? split(words[at], '/') : std::vector<std::string>();
}

// A step being played: its words (the verb first), the scripted thread it
// names (0 when its verb names none) and the event it posts, zeroed.
struct Step {
    explicit Step(const std::string &text) : text(text), words(split(text, ':'))
    {
        memset(&event, 0, sizeof event);
    }
    // The step after "VERB:", colons and all: a name or a text.
    std::string rest() const { return text.substr(words[0].size() + 1); }
    const std::string &word(size_t i) const { return words[i]; }
    JNIEnv *env() const { return threadEnv(thread); }

    const std::string &text;
    std::vector<std::string> words;
    int thread = 0;
    JVMPI_Event event;
};

// The verbs' bodies: each plays a step whose word count and thread number
// fit its row; false (with a line) when the step cannot play.

bool playInitDone(Step &s)
{
    post(JVMPI_EVENT_JVM_INIT_DONE, &s.event);
    return true;
}

bool playShutDown(Step &s)
{
    post(JVMPI_EVENT_JVM_SHUT_DOWN, &s.event);
    return true;
}

bool playEvent(Step &s)
{
    post(jintNumber(s.word(1)), &s.event);
    return true;
}

// Contention on the agent's own raw monitor NAME (a name the agent never
// made gives a null id).
bool playRawContend(Step &s)
{
    std::string name = s.rest();
    HostMonitor *found = agentMonitor(name);
    s.event.u.raw_monitor.name = found != nullptr ? found->name.c_str() : name.c_str();
    s.event.u.raw_monitor.id = reinterpret_cast<JVMPI_RawMonitor>(found);
    post(JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTER, &s.event);
    return true;
}

bool playThreadStart(Step &s)
{
    std::string name = s.word(2);
    std::string group = s.words.size() > 3 ? s.word(3) : "main";
    s.event.u.thread_start.thread_name = &name[0];
    s.event.u.thread_start.group_name = &group[0];
    s.event.u.thread_start.thread_env_id = s.env();
    post(JVMPI_EVENT_THREAD_START, &s.event, s.env());
    return true;
}

bool playThreadEnd(Step &s)
{
    post(JVMPI_EVENT_THREAD_END, &s.event, s.env());
    return true;
}

// The class ID NAME[:METHODS] joins the model; its id, returned.
uintptr_t addClass(const Step &s)
{
    ModelClass model;
    model.name = s.word(2);
    if (s.words.size() > 3)
        addMethods(&model, s.word(3));
    uintptr_t classId = number(s.word(1));
    std::lock_guard<std::mutex> guard(hostModel.lock);
    for (const ModelMethod &method : model.methods)
        hostModel.methodClasses[reinterpret_cast<uintptr_t>(method.id)] = classId;
    hostModel.classes[classId] = model;
    return classId;
}

bool playClass(Step &s)
{
    deliverClassLoad(addClass(s), false);
    return true;
}

bool playQuietClass(Step &s)
{
    addClass(s);
    return true;
}

bool playUnload(Step &s)
{
    uintptr_t classId = number(s.word(1));
    s.event.u.class_unload.class_id = reinterpret_cast<jobjectID>(classId);
    {
        // The VM knows the class no more: requests and dumps leave it out.
        std::lock_guard<std::mutex> guard(hostModel.lock);
        hostModel.classes.erase(classId);
        for (auto method = hostModel.methodClasses.begin(); method != hostModel.methodClasses.end();)
            method = method->second == classId ? hostModel.methodClasses.erase(method) : std::next(method);
    }
    post(JVMPI_EVENT_CLASS_UNLOAD, &s.event);
    return true;
}

bool postMethodEvent(Step &s, jint type)
{
    s.event.u.method.method_id = idOf<_jmethodID>(s.word(2));
    post(type, &s.event, s.env());
    return true;
}

bool playEnter(Step &s)
{
    return postMethodEvent(s, JVMPI_EVENT_METHOD_ENTRY);
}

bool playExit(Step &s)
{
    return postMethodEvent(s, JVMPI_EVENT_METHOD_EXIT);
}

bool playEnter2(Step &s)
{
    s.event.u.method_entry2.method_id = idOf<_jmethodID>(s.word(2));
    s.event.u.method_entry2.obj_id = idOf<_jobjectID>(s.word(3));
    post(JVMPI_EVENT_METHOD_ENTRY2, &s.event, s.env());
    return true;
}

bool playAlloc(Step &s)
{
    s.event.u.obj_alloc.obj_id = idOf<_jobjectID>(s.word(2));
    s.event.u.obj_alloc.class_id = idOf<_jobjectID>(s.word(3));
    s.event.u.obj_alloc.size = jintNumber(s.word(4));
    s.event.u.obj_alloc.is_array = s.words.size() > 5 ? jintNumber(s.word(5)) : 0;
    {
        std::lock_guard<std::mutex> guard(hostModel.lock);
        hostModel.objects[number(s.word(2))] = ModelObject{number(s.word(3)), s.event.u.obj_alloc.size, s.event.u.obj_alloc.is_array};
    }
    post(JVMPI_EVENT_OBJECT_ALLOC, &s.event, s.env());
    return true;
}

bool playFree(Step &s)
{
    s.event.u.obj_free.obj_id = idOf<_jobjectID>(s.word(1));
    {
        std::lock_guard<std::mutex> guard(hostModel.lock);
        hostModel.objects.erase(number(s.word(1)));
    }
    post(JVMPI_EVENT_OBJECT_FREE, &s.event);
    return true;
}

// An object moves in the model from `from` to `to`. A class object takes
// its class id along: its methods, its instances and later requests name
// the new id. Called with the model's lock held.
void moveInModel(uintptr_t from, uintptr_t to)
{
    auto found = hostModel.objects.find(from);
    if (found != hostModel.objects.end()) {
        ModelObject moved = found->second;
        hostModel.objects.erase(found);
        hostModel.objects[to] = moved;
    }
    auto model = hostModel.classes.find(from);
    if (model == hostModel.classes.end())
        return;
    ModelClass moved = model->second;
    hostModel.classes.erase(model);
    hostModel.classes[to] = moved;
    for (auto &method : hostModel.methodClasses)
        if (method.second == from)
            method.second = to;
    for (auto &object : hostModel.objects)
        if (object.second.classId == from)
            object.second.classId = to;
}

bool playMove(Step &s)
{
    s.event.u.obj_move.obj_id = idOf<_jobjectID>(s.word(1));
    s.event.u.obj_move.new_obj_id = idOf<_jobjectID>(s.word(2));
    {
        std::lock_guard<std::mutex> guard(hostModel.lock);
        uintptr_t from = number(s.word(1)), to = number(s.word(2));
        moveInModel(from, to);
    }
    post(JVMPI_EVENT_OBJECT_MOVE, &s.event);
    return true;
}

// allocs:N:FIRST:COUNT:CLASSID:SIZE: thread N allocates COUNT objects of
// SIZE bytes (at least 1) at FIRST, FIRST + SIZE, ... in one go, as a
// program's thread does between two steps of the script; one line at the end.
bool playAllocs(Step &s)
{
    uintptr_t first = number(s.word(2)), count = number(s.word(3)), classId = number(s.word(4));
    jint size = jintNumber(s.word(5));
    if (size < 1)
        throw BadNumber{s.word(5)};
    if (count > (UINTPTR_MAX - first) / static_cast<uintptr_t>(size))
        throw BadNumber{s.word(3)};
    uintptr_t delivered = 0;
    JNIEnv *env = s.env();
    runOn(s.thread, [&] {
        JVMPI_Event event;
        for (uintptr_t i = 0; i < count; ++i) {
            uintptr_t object = first + i * static_cast<uintptr_t>(size);
            {
                std::lock_guard<std::mutex> guard(hostModel.lock);
                hostModel.objects[object] = ModelObject{classId, size, 0};
            }
            if (!agentWants(JVMPI_EVENT_OBJECT_ALLOC))
                continue;
            memset(&event, 0, sizeof event);
            event.event_type = JVMPI_EVENT_OBJECT_ALLOC;
            event.env_id = env;
            event.u.obj_alloc.obj_id = reinterpret_cast<jobjectID>(object);
            event.u.obj_alloc.class_id = reinterpret_cast<jobjectID>(classId);
            event.u.obj_alloc.size = size;
            notifyAgent(&event);
            ++delivered;
        }
    });
    logCall("thread %d allocated %lu objects, %lu reported", s.thread, static_cast<unsigned long>(count),
            static_cast<unsigned long>(delivered));
    return true;
}

// Async steps still playing (see playAsync) that are not calls-during steps.
std::atomic<int> busyAsyncSteps{0};

// calls-during:N:MID:OBJ: thread N enters MID (METHOD_ENTRY2 on OBJ) and
// leaves it again and again for as long as another async step plays (at
// least once), as a program's thread calls while others run; one line at the
// end with the calls the agent was told of.
bool playCallsDuring(Step &s)
{
    jmethodID method = idOf<_jmethodID>(s.word(2));
    jobjectID object = idOf<_jobjectID>(s.word(3));
    unsigned long entered = 0;
    JNIEnv *env = s.env();
    runOn(s.thread, [&] {
        JVMPI_Event event;
        for (bool first = true; first || busyAsyncSteps.load() > 0; first = false) {
            bool told = agentWants(JVMPI_EVENT_METHOD_ENTRY2) && agentWants(JVMPI_EVENT_METHOD_EXIT);
            memset(&event, 0, sizeof event);
            event.event_type = JVMPI_EVENT_METHOD_ENTRY2;
            event.env_id = env;
            event.u.method_entry2.method_id = method;
            event.u.method_entry2.obj_id = object;
            if (told)
                notifyAgent(&event);
            memset(&event, 0, sizeof event);
            event.event_type = JVMPI_EVENT_METHOD_EXIT;
            event.env_id = env;
            event.u.method.method_id = method;
            if (told) {
                notifyAgent(&event);
                ++entered;
            }
            // A program's thread does more than call: the others get their turn.
            std::this_thread::yield();
        }
    });
    logCall("thread %d called 0x%lx on 0x%lx %lu times", s.thread, reinterpret_cast<unsigned long>(method),
            reinterpret_cast<unsigned long>(object), entered);
    return true;
}

// A monitor event of thread N on object OBJ; the thread's status follows
// it: blocked while it contends, waiting while it waits, runnable again
// after either.
bool postMonitorEvent(Step &s, jint type, jint status)
{
    bool waits = type == JVMPI_EVENT_MONITOR_WAIT || type == JVMPI_EVENT_MONITOR_WAITED;
    if (waits)
        s.event.u.monitor_wait.object = idOf<_jobjectID>(s.word(2));
    else
        s.event.u.monitor.object = idOf<_jobjectID>(s.word(2));
    {
        std::lock_guard<std::mutex> guard(hostModel.lock);
        hostModel.threads[s.thread].status = status;
    }
    post(type, &s.event, s.env());
    return true;
}

bool playContend(Step &s)
{
    return postMonitorEvent(s, JVMPI_EVENT_MONITOR_CONTENDED_ENTER, JVMPI_THREAD_MONITOR_WAIT);
}

bool playContended(Step &s)
{
    return postMonitorEvent(s, JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, JVMPI_THREAD_RUNNABLE);
}

bool playWait(Step &s)
{
    return postMonitorEvent(s, JVMPI_EVENT_MONITOR_WAIT, JVMPI_THREAD_CONDVAR_WAIT);
}

bool playWaited(Step &s)
{
    return postMonitorEvent(s, JVMPI_EVENT_MONITOR_WAITED, JVMPI_THREAD_RUNNABLE);
}

// Contention of thread N on the application's raw monitor NAME, made by the
// VM on first use; the thread's status follows as for a Java monitor.
bool postRawMonitorEvent(Step &s, jint type, jint status)
{
    HostMonitor *monitor = applicationMonitor(s.word(2));
    s.event.u.raw_monitor.name = monitor->name.c_str();
    s.event.u.raw_monitor.id = reinterpret_cast<JVMPI_RawMonitor>(monitor);
    {
        std::lock_guard<std::mutex> guard(hostModel.lock);
        hostModel.threads[s.thread].status = status;
    }
    post(type, &s.event, s.env());
    return true;
}

bool playRawEnter(Step &s)
{
    return postRawMonitorEvent(s, JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTER, JVMPI_THREAD_MONITOR_WAIT);
}

bool playRawEntered(Step &s)
{
    return postRawMonitorEvent(s, JVMPI_EVENT_RAW_MONITOR_CONTENDED_ENTERED, JVMPI_THREAD_RUNNABLE);
}

bool playStatus(Step &s)
{
    std::lock_guard<std::mutex> guard(hostModel.lock);
    hostModel.threads[s.thread].status = jintNumber(s.word(2));
    return true;
}

bool playHasRun(Step &s)
{
    uintptr_t ran = number(s.word(2));
    if (ran > 1)
        throw BadNumber{s.word(2)};
    std::lock_guard<std::mutex> guard(hostModel.lock);
    hostModel.threads[s.thread].hasRun = ran != 0;
    return true;
}

// MID@LINE/... innermost first; no frames without the word.
bool playStack(Step &s)
{
    std::vector<JVMPI_CallFrame> stack;
    if (s.words.size() > 2) {
        for (const std::string &frame : split(s.word(2), '/')) {
            size_t at = frame.find('@');
            stack.push_back(JVMPI_CallFrame{at == std::string::npos ? 0 : jintNumber(frame.substr(at + 1)),
                                            idOf<_jmethodID>(frame.substr(0, at))});
        }
    }
    std::lock_guard<std::mutex> guard(hostModel.lock);
    hostModel.threads[s.thread].stack = stack;
    return true;
}

// monitor:OBJ:OWNER[:N/N...[:N/N...]]: owner 0 is nobody; the threads
// waiting to enter, then those waiting to be notified.
bool playMonitor(Step &s)
{
    ModelMonitor monitor;
    if (s.word(2) != "0" && !threadArg(s.word(2), &monitor.owner))
        return false;
    for (size_t i = 3; i < 5 && i < s.words.size(); i++)
        for (const std::string &t : split(s.word(i), '/')) {
            int n = 0;
            if (t.empty())
                continue;
            if (!threadArg(t, &n))
                return false;
            (i == 3 ? monitor.entering : monitor.notified).push_back(n);
        }
    std::lock_guard<std::mutex> guard(hostModel.lock);
    hostModel.monitors[number(s.word(1))] = monitor;
    return true;
}

// The next dump of `type` delivers the step's hex bytes as they are.
bool scriptDump(Step &s, jint type)
{
    std::vector<char> bytes;
    if (!hexBytes(s.word(1), &bytes)) {
        fprintf(stderr, "jvmpihost: bad hex bytes \"%s\"\n", s.word(1).c_str());
        return false;
    }
    std::lock_guard<std::mutex> guard(hostModel.scriptedDumpLock);
    hostModel.scriptedDumps[type] = bytes;
    return true;
}

bool playHeapBytes(Step &s)
{
    return scriptDump(s, JVMPI_EVENT_HEAP_DUMP);
}

bool playMonitorBytes(Step &s)
{
    return scriptDump(s, JVMPI_EVENT_MONITOR_DUMP);
}

bool playSleep(Step &s)
{
    uintptr_t ms = number(s.word(1));
    if (ms > MAX_SLEEP_MS) {
        fprintf(stderr, "jvmpihost: sleep of %s ms refused\n", s.word(1).c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

// Bounded: a test that never answers fails the run, long after any test on
// a loaded machine would have answered.
bool playAwait(Step &s)
{
    for (int i = 0; access(s.word(1).c_str(), F_OK) != 0; ++i) {
        if (i == AWAIT_POLLS) {
            fprintf(stderr, "jvmpihost: %s never appeared\n", s.word(1).c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool playMark(Step &s)
{
    logCall("mark %s", s.rest().c_str());
    return true;
}

bool playHook(Step &s)
{
    std::vector<unsigned char> given;
    if (!hookClass(s.word(1), &given))
        return false;
    FILE *out = fopen(s.word(2).c_str(), "wb");
    if (out == nullptr || fwrite(given.data(), 1, given.size(), out) != given.size()) {
        fprintf(stderr, "jvmpihost: cannot write %s\n", s.word(2).c_str());
        if (out != nullptr)
            fclose(out);
        return false;
    }
    fclose(out);
    return true;
}

bool playMain(Step &s)
{
    std::vector<unsigned char> given;
    announceHostThread();
    if (!hookClass(s.word(1), &given))
        return false;
    return runMain(realJvm.mainEnv, s.word(2), given, mainArguments(s.words, 3));
}

bool playMainOn(Step &s)
{
    std::vector<unsigned char> given;
    if (!hookClass(s.word(2), &given))
        return false;
    std::vector<std::string> arguments = mainArguments(s.words, 4);
    bool ok = false;
    runOn(s.thread, [&] { ok = runMain(s.env(), s.word(3), given, arguments); });
    return ok;
}

bool playRun(Step &s)
{
    return loadAndRunMain(s.word(1), mainArguments(s.words, 2));
}

bool playJavaComm(Step &)
{
    return startJavaCommunication();
}

bool playJava(Step &s)
{
    return callJavaStatic(s.thread, s.word(2), s.word(3), s.words.size() == 5 ? &s.word(4) : nullptr);
}

// A verb of the script: the words its steps take (the verb counted; a range
// when some are optional), whether its second word is a scripted thread
// (1 to MAX_THREADS - 1), and the function that plays it.
struct VerbRow {
    const char *verb;
    size_t minWords;
    size_t maxWords;
    bool namesThread;
    bool (*play)(Step &step);
};

// No limit on the words of a step.
const size_t ANY_WORDS = SIZE_MAX;

// Steps that play side by side with the script (async), each on a host
// thread of its own that waits for its scripted thread's jobs.
struct AsyncSteps {
    std::mutex lock;
    std::vector<std::thread> running;
    bool failed = false;
};
AsyncSteps asyncSteps;

const VerbRow *findVerb(const std::string &verb);

// async:STEP: STEP, a step of a scripted thread, plays while the script goes
// on, as a program's threads run at once; the next join waits for it.
bool playAsync(Step &s)
{
    std::string inner = s.rest();
    Step probe(inner);
    const VerbRow *row = findVerb(probe.word(0));
    if (row == nullptr || !row->namesThread || row->play == playAsync) {
        fprintf(stderr, "jvmpihost: async needs a step of a scripted thread: \"%s\"\n", inner.c_str());
        return false;
    }
    bool busy = row->play != playCallsDuring;
    if (busy)
        ++busyAsyncSteps;
    std::lock_guard<std::mutex> guard(asyncSteps.lock);
    asyncSteps.running.emplace_back([inner, busy] {
        bool ok = playStep(inner);
        if (busy)
            --busyAsyncSteps;
        if (!ok) {
            std::lock_guard<std::mutex> failed(asyncSteps.lock);
            asyncSteps.failed = true;
        }
    });
    return true;
}

bool playJoin(Step &)
{
    return joinAsyncSteps();
}

const VerbRow VERBS[] = {
    {"init-done", 1, 1, false, playInitDone},
    {"shut-down", 1, 1, false, playShutDown},
    {"event", 2, 2, false, playEvent},
    {"raw-contend", 2, ANY_WORDS, false, playRawContend},
    {"thread", 3, ANY_WORDS, true, playThreadStart},
    {"thread-end", 2, 2, true, playThreadEnd},
    {"class", 3, ANY_WORDS, false, playClass},
    {"quiet-class", 3, ANY_WORDS, false, playQuietClass},
    {"unload", 2, 2, false, playUnload},
    {"enter", 3, 3, true, playEnter},
    {"exit", 3, 3, true, playExit},
    {"enter2", 4, 4, true, playEnter2},
    {"alloc", 5, ANY_WORDS, true, playAlloc},
    {"free", 2, 2, false, playFree},
    {"move", 3, 3, false, playMove},
    {"contend", 3, 3, true, playContend},
    {"contended", 3, 3, true, playContended},
    {"wait", 3, 3, true, playWait},
    {"waited", 3, 3, true, playWaited},
    {"raw-enter", 3, 3, true, playRawEnter},
    {"raw-entered", 3, 3, true, playRawEntered},
    {"status", 3, 3, true, playStatus},
    {"hasrun", 3, 3, true, playHasRun},
    {"stack", 2, ANY_WORDS, true, playStack},
    {"monitor", 3, ANY_WORDS, false, playMonitor},
    {"heap-bytes", 2, 2, false, playHeapBytes},
    {"monitor-bytes", 2, 2, false, playMonitorBytes},
    {"sleep", 2, 2, false, playSleep},
    {"await", 2, 2, false, playAwait},
    {"mark", 2, ANY_WORDS, false, playMark},
    {"hook", 3, 3, false, playHook},
    {"main", 3, 4, false, playMain},
    {"main-on", 4, 5, true, playMainOn},
    {"run", 2, 3, false, playRun},
    {"java-comm", 1, 1, false, playJavaComm},
    {"java", 4, 5, true, playJava},
    {"allocs", 6, 6, true, playAllocs},
    {"calls-during", 4, 4, true, playCallsDuring},
    {"async", 2, ANY_WORDS, false, playAsync},
    {"join", 1, 1, false, playJoin},
};

// The row of `verb`; null for a verb the script does not know.
const VerbRow *findVerb(const std::string &verb)
{
    for (const VerbRow &row : VERBS)
        if (verb == row.verb)
            return &row;
    return nullptr;
}

// A step whose verb is unknown, whose word count does not fit its row, or
// whose thread is out of range (said first) is an unknown step.
bool playStepChecked(const std::string &text)
{
    Step step(text);
    const VerbRow *row = findVerb(step.word(0));
    bool fits = row != nullptr && step.words.size() >= row->minWords && step.words.size() <= row->maxWords &&
                (!row->namesThread || threadArg(step.word(1), &step.thread));
    if (!fits) {
        fprintf(stderr, "jvmpihost: unknown step \"%s\"\n", text.c_str());
        return false;
    }
    return row->play(step);
}

} // namespace

// Waits for every async step; false when one of them could not play.
bool joinAsyncSteps()
{
    for (;;) {
        std::vector<std::thread> started;
        {
            std::lock_guard<std::mutex> guard(asyncSteps.lock);
            started.swap(asyncSteps.running);
        }
        if (started.empty())
            break;
        for (std::thread &step : started)
            step.join();
    }
    std::lock_guard<std::mutex> guard(asyncSteps.lock);
    bool ok = !asyncSteps.failed;
    asyncSteps.failed = false;
    return ok;
}

// One step of the script; false (with a line) for a step that cannot play.
bool playStep(const std::string &step)
{
    try {
        return playStepChecked(step);
    } catch (const BadNumber &bad) {
        fprintf(stderr, "jvmpihost: bad number \"%s\" in step \"%s\"\n", bad.text.c_str(), step.c_str());
        return false;
    }
}
