// The nodes of a parsed view by their paths from the root, for the tests
// that follow a node across requests (another level, another threshold).
#ifndef KVR_TESTS_E2E_AGENT_VIEWPATHS_H
#define KVR_TESTS_E2E_AGENT_VIEWPATHS_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "CallTreeView.h"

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

} // namespace jvmtest

#endif
