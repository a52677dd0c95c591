#include <cstdio>
#include <string>

#include "app_version.hpp"

int main() {
    std::printf("%s %s\n", std::string(zilvo::kProductName).c_str(),
                std::string(zilvo::app_version()).c_str());
    return 0;
}
