#ifndef KVR_TESTS_AGENT_SHARED_ALLOCATIONLEVELCASES_H
#define KVR_TESTS_AGENT_SHARED_ALLOCATIONLEVELCASES_H

// The allocation tree's selection across a change of aggregation level,
// which the recorded allocations and a heap dump's views answer alike, over
// one tree: main and make of class Thing, fill and spin of class Other;
// main {make:7 {fill:3}, spin:5}, where fill allocated more than spin. At
// class level Thing {Other}: Thing gathers main and make, Other fill and spin.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "CallTreeView.h"
#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "HeapView.h"
#include "MethodDesc.h"

// A node's path: the method and line of each node from below the root.
typedef std::vector<std::pair<uint64_t, uint16_t>> ViewPath;

// The ids of the tree's methods and of its two classes' nodes.
struct LevelTreeIds {
    uint64_t main, make, fill, spin, thing, other;
};

// The tree's class nodes, and fill and spin, registered with `classes`; the
// class nodes stand for `thing` and `other` while this lives.
struct LevelTreeMethods {
    LevelTreeMethods(ClassData *thing, ClassData *other, ClassProfilingSession *classes)
        : classThing(thing, "app.Thing", -1, "()V", -1, classes, nullptr), classOther(other, "app.Other", -1, "()V", -1, classes, nullptr),
          fill(new MethodDesc(other, "fill", -1, "()V", -1, classes, other->getClassName())),
          spin(new MethodDesc(other, "spin", -1, "()V", -1, classes, other->getClassName())), thing(thing), other(other)
    {
        thing->classMethodDesc = &classThing;
        other->classMethodDesc = &classOther;
        classes->addMethodDesc(fill);
        classes->addMethodDesc(spin);
    }
    ~LevelTreeMethods()
    {
        thing->classMethodDesc = nullptr;
        other->classMethodDesc = nullptr;
    }
    LevelTreeMethods(const LevelTreeMethods &) = delete;
    LevelTreeMethods &operator=(const LevelTreeMethods &) = delete;

    MethodDesc classThing;
    MethodDesc classOther;
    MethodDesc *fill; // owned by `classes`
    MethodDesc *spin;

private:
    ClassData *thing;
    ClassData *other;
};

// `ask(level, path)` is the reply to an allocation tree request at `level`
// that carries `path`, the node the front end held selected at the level
// before: the reply selects the same allocations at the new level.
inline void expectSelectionAcrossLevels(const std::function<AllocationTreeReply(uint32_t, const ViewPath &)> &ask, const LevelTreeIds &id)
{
    const struct {
        const char *name;
        uint32_t from, to;
        ViewPath path;
        ViewPath selected;
    } cases[] = {
        {"methods to classes", 0, 1, {{id.main, 0}, {id.make, 7}, {id.fill, 3}}, {{id.thing, 0}, {id.other, 0}}},
        {"a class to its largest allocations", 1, 0, {{id.thing, 0}, {id.other, 0}}, {{id.main, 0}, {id.make, 7}, {id.fill, 3}}},
        {"a class to its outermost call", 1, 0, {{id.thing, 0}}, {{id.main, 0}}},
        {"a path that leaves the tree", 0, 1, {{id.main, 0}, {id.fill, 3}}, {}},
        {"the same level keeps the path", 1, 1, {{id.thing, 0}, {id.other, 0}}, {{id.thing, 0}, {id.other, 0}}},
        {"the same level at methods", 0, 0, {{id.main, 0}, {id.spin, 5}}, {{id.main, 0}, {id.spin, 5}}},
        {"no path", 1, 0, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AllocationTreeReply before = ask(c.from, {});
        ASSERT_NE(before.root, nullptr);
        EXPECT_TRUE(before.selectedPath.empty());
        if (!c.selected.empty()) {
            ASSERT_NE(CallTreeView::nodeAt(before.root.get(), c.path), nullptr) << "a path the front end could hold";
        }
        AllocationTreeReply after = ask(c.to, c.path);
        ASSERT_NE(after.root, nullptr);
        EXPECT_EQ(after.selectedPath, c.selected);
        EXPECT_NE(CallTreeView::nodeAt(after.root.get(), c.selected), nullptr) << "the selected node is in the tree";
    }
}

#endif
