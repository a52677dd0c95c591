#include <gtest/gtest.h>

#include "storage/secret_protect.hpp"

namespace zilvo::secret_protect {
namespace {

// Wine's DPAPI is not a secure one, so this checks behaviour, not protection strength.
TEST(SecretProtectWin32, RoundTripsAndRefusesWhatIsNoBlob) {
    const std::string clear("session \0 token", 15);
    auto blob = protect(clear);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find("session"), std::string::npos);
    EXPECT_EQ(unprotect(*blob), clear);
    EXPECT_FALSE(unprotect("not a blob"));
}

}  // namespace
}  // namespace zilvo::secret_protect
