#pragma once

// The threads of the test process by name, for tests of which work starts a thread.

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

namespace zilvo::testing_support {

// The kernel ids (not reused soon) of this process's threads that carry `name`.
inline std::set<std::string> threads_named(const std::string& name) {
    std::set<std::string> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (entry->d_name[0] != '.' && std::getline(comm, line) && line == name) {
            found.insert(entry->d_name);
        }
    }
    ::closedir(tasks);
    return found;
}

}  // namespace zilvo::testing_support
