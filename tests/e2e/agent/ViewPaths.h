// The nodes of a parsed view by their paths from the root, for the tests
// that follow a node across requests (another level, another threshold),
// and its calls per method.
#ifndef KVR_TESTS_E2E_AGENT_VIEWPATHS_H
#define KVR_TESTS_E2E_AGENT_VIEWPATHS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CallTreeView.h"
#include "Registry.h"

namespace jvmtest {

// A node's path: the method and line of each node from below the root.
typedef std::vector<std::pair<uint64_t, uint16_t>> ViewPath;

// Every node below `n` by its path (`path` leads to `n`), with its value.
inline void nodesByPath(const ViewNode &n, ViewPath &path, std::map<ViewPath, int64_t> *out)
{
    for (const auto &c : n.children) {
        path.push_back({c->method, c->line});
        (*out)[path] = c->value;
        nodesByPath(*c, path, out);
        path.pop_back();
    }
}

// Calls per method ("class.method") of a view.
inline std::map<std::string, uint64_t> callsByMethod(const ViewNode &root, const Registry &registry)
{
    std::vector<const ViewNode *> nodes;
    CallTreeView::collect(root, &nodes);
    std::map<std::string, uint64_t> calls;
    for (const ViewNode *n : nodes) {
        if (n->method != 0)
            calls[registry.describe(n->method)] += n->count;
    }
    return calls;
}

} // namespace jvmtest

#endif
