// A library with the two kinds of object the check must find: a file's
// static object and a function's static local, each with a destructor.
#include <string>
#include <vector>

std::string fixtureName = "a static object with a destructor";

extern "C" int fixtureCount()
{
    static std::vector<int> values{1, 2, 3};
    return static_cast<int>(values.size()) + static_cast<int>(fixtureName.size());
}
