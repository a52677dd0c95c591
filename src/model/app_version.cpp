/*
 * Callers get ZILVO_VERSION through this function and needn't see it themselves.
 */
#include "model/app_version.hpp"

namespace zilvo {

std::string_view app_version() {
    return ZILVO_VERSION;
}

}  // namespace zilvo
