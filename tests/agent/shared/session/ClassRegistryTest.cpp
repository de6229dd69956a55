// The class and method registry: field totals, the description records on
// literal bytes, the differential transfer of command 60, the view filters
// of command 34 and the filter flags of methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ByteArrayDataReader.h"
#include "CharVectorDataWriter.h"
#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "InternalMonitor.h"
#include "MethodDesc.h"
#include "ProfilingSession.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Builds expected wire bytes.
struct Expect {
    // The bytes gathered so far; each builder method appends and returns *this so calls can be
    // chained.
    Bytes b;
    Expect &byte(int v)
    {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Big-endian: 0x01020304 is appended as 01 02 03 04.
    Expect &u4(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
        return *this;
    }
    // A two-byte big-endian length, then the characters with no terminator; "p.C" becomes 00 03
    // 'p' '.' 'C'.
    Expect &str(const char *s)
    {
        size_t n = strlen(s);
        byte(static_cast<int>(n >> 8)).byte(static_cast<int>(n & 0xFF));
        b.insert(b.end(), s, s + n);
        return *this;
    }
    // An object ID: the pointer's bytes in host order.
    Expect &id(const void *p)
    {
        unsigned char raw[sizeof p];
        memcpy(raw, &p, sizeof p);
        b.insert(b.end(), raw, raw + sizeof p);
        return *this;
    }
};

// Flushes first so that buffered bytes are part of the copy.
Bytes bytesOf(CharVectorDataWriter &w)
{
    w.flush();
    return Bytes(w.getBytes().begin(), w.getBytes().end());
}

class ClassRegistryTest : public testing::Test {
protected:
    // Declared before session, which is given its address while being built.
    ProfilingSession profiling;
    ClassProfilingSession session{&profiling};

    // Creates the class on the heap and registers it with the session; the test never deletes it.
    ClassData *addClass(const char *name)
    {
        ClassData *c = new ClassData(name, &session);
        session.addClassData(c);
        return c;
    }
    MethodDesc *addMethod(ClassData *c, const char *name, const char *sig)
    {
        MethodDesc *m = new MethodDesc(c, name, -1, sig, -1, &session, c->getClassName());
        session.addMethodDesc(m);
        return m;
    }
    // Runs command 60 on the session and returns its reply bytes.
    Bytes command60()
    {
        CharVectorDataWriter w;
        session.handleCmdGetClasses(&w);
        return bytesOf(w);
    }
};

TEST(ClassDataTest, TotalsListOwnReferencesThenTheSuperclassShifted)
{
    ClassData base("p.Base", static_cast<ClassProfilingSession *>(nullptr));
    base.addField(false, "r2", "Ljava/lang/Object;", 0, nullptr);
    base.addField(false, "x", "J", 1, nullptr);
    base.addField(false, "r3", "[I", 2, nullptr);
    base.addField(true, "s", "Ljava/lang/String;", 3, nullptr);
    base.addField(true, "count", "I", 4, nullptr);
    base.calculateReferenceMappings();
    ClassData derived("p.Derived", static_cast<ClassProfilingSession *>(nullptr));
    derived.setSuperClassClassData(&base);
    derived.addField(false, "a", "I", 5, nullptr);
    derived.addField(false, "r1", "Lp/Base;", 6, nullptr);
    derived.calculateReferenceMappings();

    EXPECT_EQ(base.getNumStaticFieldReferences(), 1);
    EXPECT_EQ(base.getStaticDataSize(), 4);
    EXPECT_EQ(base.getInstanceDataSize(), 8);
    EXPECT_EQ(derived.getNumTotalInstanceFieldReferences(), 3);
    EXPECT_EQ(derived.getTotalInstanceDataSize(), 12);
    const int fields[] = {1, 2, 4};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(derived.getIndexTotalInstanceReferenceToField(i), fields[i]);
    struct Case {
        int field;
        int position;
    } cases[] = {{1, 0}, {2, 1}, {4, 2}, {0, -1}, {3, -1}, {99, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(derived.getTotalInstanceReferenceIndex(c.field), c.position);
    }
}

// A superclass that would make a class its own ancestor is refused: a loop
// in the hierarchy kept a heap dump's walk up it (at a safepoint, every
// thread of the VM stopped) going for ever.
TEST(ClassDataTest, AClassIsNeverItsOwnAncestor)
{
    ClassData object("java.lang.Object", static_cast<ClassProfilingSession *>(nullptr));
    ClassData thread("java.lang.Thread", static_cast<ClassProfilingSession *>(nullptr));
    ClassData innocuous("jdk.internal.misc.InnocuousThread", static_cast<ClassProfilingSession *>(nullptr));
    thread.setSuperClassClassData(&object);
    innocuous.setSuperClassClassData(&thread);
    struct Case {
        ClassData *sub;
        ClassData *super;
        ClassData *kept;
    } cases[] = {
        {&thread, &innocuous, &object}, // two apart
        {&object, &innocuous, nullptr}, // three apart
        {&thread, &thread, &object},    // itself
        {&innocuous, &object, &object}, // a real change stays possible
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sub->getClassName()) + " < " + c.super->getClassName());
        c.sub->setSuperClassClassData(c.super);
        EXPECT_EQ(c.sub->getSuperClassClassData(), c.kept);
    }
    // The walk stops at depth 10, so a loop fails the check instead of hanging; innocuous now sits
    // under object, which makes two steps.
    int depth = 0;
    for (ClassData *c = &innocuous; c != nullptr && depth < 10; c = c->getSuperClassClassData())
        depth++;
    EXPECT_EQ(depth, 2);
}

TEST(ClassDataTest, ReferentIndexFollowsTheReferenceLineShiftedByOwnFields)
{
    ClassData object("java.lang.Object", static_cast<ClassProfilingSession *>(nullptr));
    ClassData reference("java.lang.ref.Reference", static_cast<ClassProfilingSession *>(nullptr));
    // In reference its own fields come first, queue at 0 and referent at 1, so its referent index
    // is 1; classes with no such field report REFERENT_NONE.
    reference.setSuperClassClassData(&object);
    reference.addField(false, "queue", "Ljava/lang/ref/ReferenceQueue;", 0, nullptr);
    reference.addField(false, "referent", "Ljava/lang/Object;", 1, nullptr);
    reference.calculateReferenceMappings();
    ClassData weak("p.MyWeak", static_cast<ClassProfilingSession *>(nullptr));
    weak.setSuperClassClassData(&reference);
    weak.addField(false, "extra", "Ljava/lang/Object;", 2, nullptr);
    weak.calculateReferenceMappings();
    ClassData plain("p.Plain", static_cast<ClassProfilingSession *>(nullptr));
    plain.setSuperClassClassData(&object);

    EXPECT_EQ(object.getJavaLangRefReferenceReferentIndex(), ClassData::REFERENT_NONE);
    EXPECT_EQ(reference.getJavaLangRefReferenceReferentIndex(), 1);
    EXPECT_EQ(weak.getJavaLangRefReferenceReferentIndex(), 2);
    EXPECT_EQ(plain.getJavaLangRefReferenceReferentIndex(), ClassData::REFERENT_NONE);
    // weak's total references: extra (0), queue (1), referent (2).
    EXPECT_FALSE(weak.isFieldReferent(0));
    EXPECT_TRUE(weak.isFieldReferent(2));
}

TEST(ClassDataTest, SpecialClassesAndArrayTypesFromTheName)
{
    // The agent flags come from the name prefix, and a name that only shares the prefix without
    // the dot is not matched; the array kind and type come from the leading '[' and the element
    // letter, so a bare "[" counts as a plain class.
    struct Case {
        const char *name;
        bool agent, callee, objectArray, primitiveArray;
        int arrayType;
    } cases[] = {
        {"com.orvane.agent.Agent", true, false, false, false, 2},
        {"com.orvane.agent.InstrumentationCallee", true, true, false, false, 2},
        {"com.orvane.api.agent.Controller", true, false, false, false, 2},
        {"com.orvaneX.Other", false, false, false, false, 2},
        {"[Ljava.lang.String;", false, false, true, false, 3},
        {"[[I", false, false, true, false, 3},
        {"[I", false, false, false, true, 8},
        {"[Z", false, false, false, true, 4},
        {"[", false, false, false, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClassData d(c.name, 0);
        EXPECT_EQ(d.getIsAgentClass(), c.agent);
        EXPECT_EQ(d.getIsInstrumentationCallee(), c.callee);
        EXPECT_EQ(d.getIsObjectArray(), c.objectArray);
        EXPECT_EQ(d.getIsPrimitiveArray(), c.primitiveArray);
        EXPECT_EQ(d.getArrayType(), c.arrayType);
    }
}

TEST(ClassDataTest, EverySessionNumbersTheNonInstanceRecords)
{
    // Spoil the numbering: a new session must restore it, whatever ran before.
    for (int i = 0; i < ClassData::NON_INSTANCE_CLASS_COUNT; i++)
        g_nonInstanceClassData[i].setArrayType(0);
    ProfilingSession profiling;
    ClassProfilingSession session(&profiling);
    for (int i = 0; i < ClassData::NON_INSTANCE_CLASS_COUNT; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_nonInstanceClassData[i].getArrayType(), i);
        EXPECT_STREQ(g_nonInstanceClassData[i].getClassName(), "");
        EXPECT_FALSE(g_nonInstanceClassData[i].isPseudoClass());
    }
    // The numbered records stay out of the session's class list.
    EXPECT_TRUE(session.getClasses().empty());
}

TEST(ClassDataTest, ArrayTypeFromClassDataPrefersAStoredArrayType)
{
    ProfilingSession profiling;
    ClassProfilingSession session(&profiling);
    ClassData ints("[I", 0);
    ClassData objects("[Ljava.lang.Object;", 0);
    ClassData plain("p.Plain", 0);
    ClassData renumbered("[J", 0);
    renumbered.setArrayType(40); // not an array type: the name decides
    struct Case {
        const char *name;
        const ClassData *classData;
        int type;
    } cases[] = {
        {"null", nullptr, 2},
        {"int array by name", &ints, 8},
        {"object array by name", &objects, 3},
        {"plain class", &plain, 2},
        {"type outside 3..11 falls back to the name", &renumbered, 9},
        {"non-instance record 3", &g_nonInstanceClassData[3], 3},
        {"non-instance record 11", &g_nonInstanceClassData[11], 11},
        {"non-instance record 2", &g_nonInstanceClassData[2], 2},
        {"non-instance record 12 has no name", &g_nonInstanceClassData[12], 2},
        {"non-instance record 111 has no name", &g_nonInstanceClassData[111], 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassData::getArrayTypeFromClassData(c.classData), c.type);
    }
}

TEST(ClassDataTest, RecordWithoutAndWithFieldInformation)
{
    ClassData super("p.S", 0);
    ClassData c("p.C", 7);
    MethodDesc classMethod(&c, "p.C", -1, "()V", -1, nullptr, nullptr);
    c.classMethodDesc = &classMethod;
    c.setDisplayName("Shown");
    {
        CharVectorDataWriter w;
        c.write(&w);
        Expect e;
        // Without field information: tag 1, ID, name, 1 and the display name, the constructor's 7,
        // the class method's ID, two null IDs, and a final 0 for no field information.
        e.byte(1).id(&c).str("p.C").byte(1).str("Shown").u4(7).id(&classMethod).id(nullptr).id(nullptr).byte(0);
        EXPECT_EQ(bytesOf(w), e.b);
    }
    c.addField(true, "S", "I", 3, nullptr);
    c.addField(false, "f", "Ljava/lang/Object;", 4, nullptr);
    c.setSuperClassClassData(&super);
    c.setIsUnloaded();
    c.calculateReferenceMappings();
    CharVectorDataWriter w;
    c.write(&w);
    Expect e;
    // Once the mappings are calculated the final flag is 1, followed by the static field count and
    // fields (name, signature, a byte, the number passed to addField), the instance fields in the
    // same form, then the superclass ID and 1 for unloaded.
    e.byte(1).id(&c).str("p.C").byte(1).str("Shown").u4(7).id(&classMethod).id(nullptr).id(nullptr).byte(1);
    e.u4(1).str("S").str("I").byte(10).u4(3);
    e.u4(1).str("f").str("Ljava/lang/Object;").byte(2).u4(4);
    e.id(&super).byte(1);
    EXPECT_EQ(bytesOf(w), e.b);
    // Setting the class's display name is also reflected in its class method.
    EXPECT_TRUE(classMethod.getHasDisplayName());
}

TEST_F(ClassRegistryTest, CommandSixtySendsOnlyWhatTheFrontEndDoesNotHave)
{
    ClassData *c = addClass("p.A");
    MethodDesc *run = addMethod(c, "run", "()V");

    Expect first;
    // Reply layout: method records each open with 1 and the list ends with 0; then class records
    // each open with 1, and that list ends with 0 too; here p.A's record ends with a 0 for no
    // field information, followed by the list end.
    first.byte(1).id(run).id(c).str("run").str("()V").byte(0);
    first.byte(1).id(c).str("p.A").byte(0).u4(0).id(nullptr).id(nullptr).id(nullptr).byte(0).byte(0);
    EXPECT_EQ(command60(), first.b);
    EXPECT_EQ(command60(), (Bytes{0, 0})) << "a second call sends nothing new";

    ClassData *b = addClass("p.B");
    c->setDisplayName("Alpha");
    Expect changed;
    // No method changed, so the method list is just its end byte; A goes out again because of its
    // new display name, and B because it is new.
    changed.byte(0);
    changed.byte(1).id(c).str("p.A").byte(1).str("Alpha").u4(0).id(nullptr).id(nullptr).id(nullptr).byte(0);
    changed.byte(1).id(b).str("p.B").byte(0).u4(0).id(nullptr).id(nullptr).id(nullptr).byte(0).byte(0);
    EXPECT_EQ(command60(), changed.b);

    // A subclass copy makes the original and its copies go out again.
    MethodDesc *copy = run->getMethodDescForSpecificClassData(b, &profiling);
    EXPECT_EQ(run->getMethodDescForSpecificClassData(b, &profiling), copy);
    EXPECT_EQ(run->getMethodDescForSpecificClassData(c, &profiling), run);
    Expect withCopy;
    withCopy.byte(1).id(run).id(c).str("run").str("()V");
    withCopy.byte(1).id(copy).id(b).str("run").str("()V").byte(0).byte(0);
    EXPECT_EQ(command60(), withCopy.b);

    // A new front end gets everything again.
    session.resetDifferentialDataTransfer();
    // After the reset every record is missing again, and there are more records now than in the
    // first reply.
    Bytes all = command60();
    EXPECT_GT(all.size(), first.b.size());
    EXPECT_EQ(command60(), (Bytes{0, 0}));
}

// The records that go out are those the front end does not have, in the
// order of the lists, each once: records marked to go again, in any order,
// before or after the last reply, beside new ones; a new front end; replies
// with nothing new. The expected bytes come from a model that remembers what
// the front end has.
TEST_F(ClassRegistryTest, UnsentRecordsGoOutOnceInListOrderWhateverMarkedThemAgain)
{
    std::vector<ClassData *> cls;
    std::vector<MethodDesc *> mth;
    std::vector<const void *> unsent; // the model: what the front end lacks
    // Adds a record to the model only once, so a record marked twice is expected once.
    auto missing = [&](const void *record) {
        if (std::find(unsent.begin(), unsent.end(), record) == unsent.end())
            unsent.push_back(record);
    };
    // Each new class is named p.C followed by its index and brings its own run method, and both
    // are missing until the next reply.
    auto newClass = [&] {
        cls.push_back(addClass(("p.C" + std::to_string(cls.size())).c_str()));
        missing(cls.back());
        mth.push_back(addMethod(cls.back(), "run", "()V"));
        missing(mth.back());
    };
    // Writes the missing records as the registry should, methods then classes in list order, each
    // list ending with 0; it then empties the model because the front end now has them.
    auto expected = [&] {
        CharVectorDataWriter w;
        for (MethodDesc *m : session.getMethods()) {
            if (std::find(unsent.begin(), unsent.end(), m) != unsent.end())
                m->write(&w);
        }
        w.writeByte(0);
        for (ClassData *c : session.getClasses()) {
            if (std::find(unsent.begin(), unsent.end(), c) != unsent.end())
                c->write(&w);
        }
        w.writeByte(0);
        unsent.clear();
        return bytesOf(w);
    };
    // A new front end lacks every record in both lists.
    auto everything = [&] {
        for (ClassData *c : session.getClasses())
            missing(c);
        for (MethodDesc *m : session.getMethods())
            missing(m);
    };

    struct Step {
        const char *name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"four classes", [&] { for (int i = 0; i < 4; i++) newClass(); }},
        {"nothing new", [] {}},
        {"the last class and then the first marked again",
         [&] {
             cls[3]->setDisplayName("Three");
             missing(cls[3]);
             cls[0]->setComponentType(3);
             missing(cls[0]);
         }},
        {"a class marked twice, and a new class",
         [&] {
             cls[1]->setSuperClassClassData(cls[0]);
             cls[1]->setIsUnloaded();
             missing(cls[1]);
             newClass();
         }},
        {"a new class marked at once", [&] {
             // The class made by newClass is index 5 and is marked again at once, yet it must
             // still go out only once.
             newClass();
             cls[5]->setDisplayName("Five");
         }},
        {"copies of the last and the first method",
         [&] {
             // Only the original is marked in the model; the bytes for the copies come from the
             // original's own write, as the expected lambda calls it.
             mth[5]->getMethodDescForSpecificClassData(cls[2], &profiling);
             missing(mth[5]);
             mth[0]->getMethodDescForSpecificClassData(cls[4], &profiling);
             missing(mth[0]);
         }},
        {"nothing new again", [] {}},
        {"a new front end", [&] { session.resetDifferentialDataTransfer(); everything(); }},
        {"a class marked again, then a new front end, then a new class",
         [&] {
             cls[2]->setDisplayName("Two");
             // Reset after the mark, then the new class is added, and each record must still go
             // out once.
             session.resetDifferentialDataTransfer();
             everything();
             newClass();
         }},
        {"a class marked again after a reply that sent nothing",
         [&] {
             (void)command60();
             cls[4]->setComponentType(5);
             missing(cls[4]);
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(command60(), expected());
        EXPECT_EQ(command60(), (Bytes{0, 0})) << "each record once";
    }
}

// A session whose class lock another thread may hold.
class BusyLockSession : public ProfilingSession {
public:
    bool classLockBusy = false;
    // Refuses entry only for the class monitor while classLockBusy is set; every other monitor bit
    // still enters.
    bool tryEnterMonitor(int bits) override { return !(classLockBusy && (bits & IM_CLASS)); }
};

// The state poll's descriptions: every change the front end must see goes
// out with the next poll, once; a busy class lock gives two empty lists and
// the records wait for a later poll.
TEST(ClassRegistryPollTest, ThePollSendsEachChangeOnceAndNeverWaitsForABusyClassLock)
{
    BusyLockSession profiling;
    ClassProfilingSession session{&profiling};
    auto poll = [&] {
        CharVectorDataWriter w;
        session.writeUnsentDescriptionsUnlessBusy(&w);
        return bytesOf(w);
    };
    const Bytes nothing = {0, 0};
    ClassData *a = new ClassData("p.A", &session);
    session.addClassData(a);
    ClassData *b = new ClassData("p.B", &session);
    session.addClassData(b);
    MethodDesc *run = new MethodDesc(a, "run", -1, "()V", -1, &session, a->getClassName());
    session.addMethodDesc(run);
    // The first poll carries the initial records, and the second has nothing left but the two list
    // ends.
    EXPECT_GT(poll().size(), nothing.size());
    EXPECT_EQ(poll(), nothing);

    struct Case {
        const char *name;
        std::function<void()> change;
        // Each listed pointer's bytes must appear in the reply; a null entry skips the check, for
        // records whose IDs the case does not keep.
        std::vector<const void *> sent; // the records that go out, methods first
    };
    const Case cases[] = {
        {"a new class", [&] { session.addClassData(new ClassData("p.C", &session)); }, {nullptr}},
        {"a new method", [&] { session.addMethodDesc(new MethodDesc(b, "go", -1, "()V", -1, &session, "p.B")); }, {nullptr}},
        {"a display name", [&] { a->setDisplayName("Alpha"); }, {a}},
        {"a superclass", [&] { b->setSuperClassClassData(a); }, {b}},
        {"a component type", [&] { a->setComponentType(3); }, {a}},
        {"an unloaded class", [&] { b->setIsUnloaded(); }, {b}},
        {"a per-class copy of a method", [&] { run->getMethodDescForSpecificClassData(b, &profiling); }, {run}},
        {"a new front end", [&] { session.resetDifferentialDataTransfer(); }, {run, a, b}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // With the lock busy the poll returns at once with two empty lists and keeps the change
        // for later.
        profiling.classLockBusy = true;
        EXPECT_EQ(poll(), nothing) << "the lock is busy: nothing now";
        profiling.classLockBusy = false;
        Bytes sent = poll();
        EXPECT_GT(sent.size(), nothing.size());
        for (const void *record : c.sent) {
            if (record == nullptr)
                continue;
            // An ID is the pointer's bytes in host order, so they are searched for as written by
            // Expect::id.
            unsigned char raw[sizeof record];
            memcpy(raw, &record, sizeof record);
            EXPECT_NE(std::search(sent.begin(), sent.end(), raw, raw + sizeof record), sent.end()) << "a record of the change";
        }
        EXPECT_EQ(poll(), nothing) << "each change goes out once";
    }
}

// A record changed by another thread at the moment the state poll has
// written it (the change clears `sent` without the class lock) reaches the
// front end with the next poll, in its new state, once: the poll's own mark
// of the record must not undo the change's. The hook makes the change at
// exactly that moment.
TEST(ClassRegistryPollTest, AChangeMadeWhileThePollWritesTheRecordGoesWithTheNextPoll)
{
    // A fresh fixture for each case, so one case's marks cannot leak into the next.
    struct Fixture {
        ProfilingSession profiling;
        ClassProfilingSession session{&profiling};
        ClassData *a;
        ClassData *b;
        MethodDesc *run;
        Fixture()
        {
            a = new ClassData("p.A", &session);
            session.addClassData(a);
            b = new ClassData("p.B", &session);
            session.addClassData(b);
            // With field information, the records carry the superclass and
            // the unloaded flag.
            a->calculateReferenceMappings();
            b->calculateReferenceMappings();
            run = new MethodDesc(a, "run", -1, "()V", -1, &session, a->getClassName());
            session.addMethodDesc(run);
        }
        Bytes poll()
        {
            CharVectorDataWriter w;
            session.writeUnsentDescriptionsUnlessBusy(&w);
            return bytesOf(w);
        }
    };
    struct Case {
        const char *name;
        std::function<const void *(Fixture &)> changed; // the record the change is made on
        std::function<void(Fixture &)> change;
    };
    const Case cases[] = {
        {"a display name", [](Fixture &f) { return f.a; }, [](Fixture &f) { f.a->setDisplayName("Alpha"); }},
        {"a superclass", [](Fixture &f) { return f.b; }, [](Fixture &f) { f.b->setSuperClassClassData(f.a); }},
        {"a component type", [](Fixture &f) { return f.a; }, [](Fixture &f) { f.a->setComponentType(7); }},
        {"an unloaded class", [](Fixture &f) { return f.b; }, [](Fixture &f) { f.b->setIsUnloaded(); }},
        {"a per-class copy of a method", [](Fixture &f) { return f.run; },
         [](Fixture &f) { f.run->getMethodDescForSpecificClassData(f.b, &f.profiling); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const void *target = c.changed(f);
        bool isClass = target == f.a || target == f.b;
        // Writes the changed record by itself to get its exact bytes before and after the change.
        auto record = [&] {
            CharVectorDataWriter w;
            if (isClass)
                static_cast<const ClassData *>(target)->write(&w);
            else
                static_cast<const MethodDesc *>(target)->write(&w);
            return bytesOf(w);
        };
        const Bytes before = record();
        int changes = 0;
        // The hook sees each record the poll writes; the first time the target is written it makes
        // the change, standing in for another thread changing it between the write and the poll's
        // mark.
        f.session.setRecordWrittenHook([&](const void *written) {
            if (written == target && changes++ == 0)
                c.change(f);
        });
        Bytes first = f.poll();
        ASSERT_EQ(changes, 1) << "the poll wrote the record";
        // The first poll carried the record in its old state.
        EXPECT_NE(std::search(first.begin(), first.end(), before.begin(), before.end()), first.end());
        const Bytes after = record();
        ASSERT_NE(after, before);
        // The next poll must carry only the changed record: a method record before the first 0 end
        // byte, a class record between the two.
        Expect expected;
        if (!isClass)
            expected.b = after;
        expected.byte(0);
        if (isClass)
            expected.b.insert(expected.b.end(), after.begin(), after.end());
        expected.byte(0);
        EXPECT_EQ(f.poll(), expected.b) << "the change goes with the next poll";
        EXPECT_EQ(f.poll(), (Bytes{0, 0})) << "and once";
    }
}

TEST_F(ClassRegistryTest, ViewFiltersMarkClassesAndPseudoMethods)
{
    ClassData *shown = addClass("com.x.y.ImplA");
    ClassData *hidden = addClass("com.x.Impl");
    ClassData cumulation("_orvane_cumul_class", ClassData::COMPONENT_CUMULATION);
    MethodDesc *pkg = new MethodDesc(&cumulation, "com.x.y", -1, "()V", -1, &session, "com.x.y");
    MethodDesc *other = new MethodDesc(&cumulation, "org.z", -1, "()V", -1, &session, "org.z");
    session.addMethodDesc(pkg);
    session.addMethodDesc(other);
    MethodDesc *ordinary = addMethod(hidden, "m", "()V");

    Expect request;
    // Count 2, then the two patterns; a class is marked against both, and a cumulation pseudo
    // method against its package name.
    request.u4(2).str("com.*.Impl?").str("com.x.y");
    ByteArrayDataReader reader(request.b.data(), static_cast<int>(request.b.size()));
    session.handleCmdSetViewFilter(&reader);

    EXPECT_FALSE(shown->getIsViewFiltered(true));
    EXPECT_TRUE(hidden->getIsViewFiltered(true));
    EXPECT_FALSE(hidden->getIsViewFiltered(false));
    // The method inherits its class's mark.
    EXPECT_TRUE(ordinary->getIsViewFiltered(true)) << "a method follows its class";
    EXPECT_FALSE(pkg->getIsViewFiltered(true));
    EXPECT_TRUE(other->getIsViewFiltered(true));
    // New classes take the filters on creation.
    EXPECT_TRUE(addClass("org.Q")->getIsViewFiltered(true));

    // An empty list lifts every mark.
    Bytes none = Expect().u4(0).b;
    ByteArrayDataReader clear(none.data(), static_cast<int>(none.size()));
    session.handleCmdSetViewFilter(&clear);
    EXPECT_FALSE(hidden->getIsViewFiltered(true));
    EXPECT_FALSE(other->getIsViewFiltered(true));
}

TEST_F(ClassRegistryTest, MethodFilterFlagsFollowTheClassFilters)
{
    // The leading-minus rule and the package rule combine; the two flags of getIsFiltered give the
    // results checked per case.
    session.setFilters({"-com.a", "com.a.b"}, false);
    struct Case {
        const char *className;
        bool filtered;
        bool filteredLoose;
    } cases[] = {
        {"x.Y", true, true},
        {"com.a.Z", false, false},
        {"com.a.b.Z", true, true},
        {"Plain", false, true}, // the default package is filtered only without the package rule
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.className);
        ClassData *cls = addClass(c.className);
        MethodDesc *m = addMethod(cls, "m", "()V");
        EXPECT_EQ(m->getIsFiltered(true, false), c.filtered);
        EXPECT_EQ(m->getIsFiltered(false, false), c.filteredLoose);
        cls->setDisplayName("Named");
        EXPECT_EQ(m->getIsFiltered(false, false), c.filtered) << "a display name lifts the package-less rule";
    }

    ClassData *agent = addClass("com.orvane.agent.Helper");
    // A class in the agent package is filtered although no rule names it.
    EXPECT_TRUE(addMethod(agent, "m", "()V")->getIsFiltered(true, false));
    ClassData *component = addClass("com.a.Bean");
    // With this component type the method is filtered only when the second flag is set.
    component->setComponentType(12);
    MethodDesc *bean = addMethod(component, "m", "()V");
    EXPECT_FALSE(bean->getIsFiltered(true, false));
    EXPECT_TRUE(bean->getIsFiltered(true, true));
    // A method with this reserved name prefix is filtered although com.a classes are not.
    EXPECT_TRUE(addMethod(addClass("com.a.N"), "__orvane_nmp_read", "()I")->getIsFiltered(true, false));

    // Inverting the list re-flags every method already known.
    ClassData *z = addClass("com.a.b.K");
    MethodDesc *k = addMethod(z, "k", "()V");
    EXPECT_TRUE(k->getIsFiltered(true, false));
    // Setting the same rules with the inverted flag re-flags every method already registered.
    session.setFilters({"-com.a", "com.a.b"}, true);
    EXPECT_FALSE(k->getIsFiltered(true, false));

    CharVectorDataWriter w;
    session.writeFilterParameters(&w);
    // Filter parameters: count, each rule, then 1 for the inverted flag.
    EXPECT_EQ(bytesOf(w), Expect().u4(2).str("-com.a").str("com.a.b").byte(1).b);
}

TEST_F(ClassRegistryTest, JspServiceIsNeverFiltered)
{
    session.setFilters({"org"}, false);
    ClassData *jsp = addClass("org.apache.jsp.index_jsp");
    MethodDesc classMethod(jsp, "org.apache.jsp.index_jsp", -1, "()V", -1, &session, "org.apache.jsp.index_jsp");
    jsp->classMethodDesc = &classMethod;
    EXPECT_TRUE(classMethod.getIsFiltered(true, false));
    // Adding a service method with exactly this name and signature lifts the filter from both that
    // method and the class method.
    MethodDesc *service = addMethod(jsp, "_jspService",
                                    "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V");
    EXPECT_FALSE(service->getIsFiltered(true, false));
    EXPECT_FALSE(classMethod.getIsFiltered(true, false));
    // classMethod is a local destroyed at the end of the test while jsp stays registered, so the
    // pointer is cleared to keep jsp from pointing at it.
    jsp->classMethodDesc = nullptr;
}

} // namespace
