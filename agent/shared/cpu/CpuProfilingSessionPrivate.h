#ifndef AGENT_CPUPROFILINGSESSIONPRIVATE_H
#define AGENT_CPUPROFILINGSESSIONPRIVATE_H

// What the files of CpuProfilingSession share: the core (hooks, stacks,
// exceptional runs), the views, the thread dumps and the call tracer.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CSTMergeVisitor.h"
#include "CallStackTree.h"
#include "CpuProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "MethodDesc.h"

class LiveThreadManager;

// The selected threads' trees merged into one, as a request that asked for
// it found them; the later requests of its views that do not ask for it
// again answer from it, so that the numbers stay those of the selection the
// front end holds, until the CPU data are reset. Never changed once built; a
// view (at level 0 the tree itself) keeps it alive.
struct CpuProfilingSession::Cumulation {
    InstancePool<CallStackTree> pool;
    CallStackTree *tree = nullptr;
    // Probe annotation ids per node of the tree.
    AnnotationMap annotations;
    int valueKind = CSTMergeVisitor::KIND_CPU;
    // The resets of the CPU data before the threads' trees were read.
    unsigned dataResets = 0;

    ~Cumulation()
    {
        if (tree != nullptr)
            tree->freeAll(&pool);
    }
};

// The common part of the view requests and the trees built for it. Every
// tree but the cumulated one comes from the request's own pool and is freed
// with it.
struct CpuProfilingSession::ViewRequest {
    bool regenerate = false;
    // The cumulated tree was built for this request.
    bool regenerated = false;
    int aggregationLevel = 0;
    std::vector<void *> threads;
    CallStackTree *selection = nullptr;
    // The path the front end had selected in its previous view.
    CallStackTree::Path oldPath;
    // The aggregation level of that view; -1: there was none.
    int oldLevel = -1;
    uint32_t annotationId = 0;
    // The thread whose tree holds the sought annotation.
    LiveThreadManager *foundThread = nullptr;
    // The node of the view to select; null: none.
    CallStackTree *selected = nullptr;
    // The value kind asked for; once the view is built, that of its cumulated tree.
    int valueKind = CSTMergeVisitor::KIND_CPU;
    std::shared_ptr<const Cumulation> cumulation;
    InstancePool<CallStackTree> pool;
    std::vector<CallStackTree *> trees;
    // Probe annotation ids per node of the view tree.
    AnnotationMap annotations;

    ~ViewRequest()
    {
        for (CallStackTree *t : trees)
            t->freeAll(&pool);
    }
    CallStackTree *newTree()
    {
        CallStackTree *t = pool.getInstance(false);
        t->initialize(nullptr, nullptr, nullptr, 0);
        trees.push_back(t);
        return t;
    }
    void read(DataReader *reader)
    {
        regenerate = reader->readByte(0) != 0;
        aggregationLevel = static_cast<int>(reader->readU4(0));
        int threadCount = reader->readU2(0);
        for (int i = 0; i < threadCount && !reader->getError(); i++)
            threads.push_back(reader->readID(nullptr));
        if (reader->readByte(0) == 1) {
            // Method IDs of the selection are only compared, never followed.
            selection = newTree();
            reader->enableIDUpdate(false, DataWriter::ID_SIZE);
            selection->read(reader, CallStackTree::ENTRY_METHOD | CallStackTree::ENTRY_LINE | CallStackTree::ENTRY_UPDATE_AT_ONCE, &pool,
                            36);
        }
        oldPath = CallStackTree::readPath(reader);
        annotationId = reader->readU4(0);
        valueKind = static_cast<int>(reader->readU4(0));
        if (valueKind < CSTMergeVisitor::KIND_CPU || valueKind > CSTMergeVisitor::KIND_NET_IO)
            valueKind = CSTMergeVisitor::KIND_CPU;
    }
};

// One method's share of a view: its self time and calls over every node.
struct ViewHotspot {
    MethodDesc *method;
    long long value;
    uint32_t calls;
};

inline bool named(const MethodDesc *method, const char *name)
{
    return strcmp(method->getMethodName(), name) == 0;
}

inline bool isConstructor(const MethodDesc *method)
{
    return named(method, "<init>");
}

#endif
