// Literal-bytes tests build their inputs from parts: a header, an ID, a string.
#pragma once

#include <initializer_list>
#include <vector>

// The parts, one after the other.
inline std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> all;
    for (const std::vector<unsigned char> &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
