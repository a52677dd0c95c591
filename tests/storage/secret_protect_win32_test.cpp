#include <gtest/gtest.h>

#include "storage/secret_protect.hpp"

namespace zilvo::secret_protect {
namespace {

TEST(SecretProtectWin32, RoundTripsAndRefusesDamagedBlobs) {
    const std::string clear("session \0 token", 15);
    auto blob = protect(clear);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find("session"), std::string::npos);
    EXPECT_EQ(unprotect(*blob), clear);

    std::string damaged = *blob;
    damaged[damaged.size() / 2] ^= 0x5a;
    EXPECT_FALSE(unprotect(damaged));
    EXPECT_FALSE(unprotect("not a blob"));
}

}  // namespace
}  // namespace zilvo::secret_protect
