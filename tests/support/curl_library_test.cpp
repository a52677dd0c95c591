/*
 * Checks that load() reports failures as text naming the library, and that library() hands out one
 * loaded instance.
 */
#include "support/curl_library.hpp"

#include <gtest/gtest.h>

namespace zilvo::curl_library {
namespace {

TEST(CurlLibrary, AMissingOrForeignLibraryIsAnErrorThatNamesIt) {
    const auto missing = load("libcurl-that-is-not-there.so.4");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("libcurl could not be loaded: "), std::string::npos);
    EXPECT_NE(missing.error().find("libcurl-that-is-not-there.so.4"), std::string::npos);

    // zlib is a real library without curl's functions, so loading works and the symbol lookup has
    // to fail.
    const auto foreign = load("libz.so.1");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "libcurl libz.so.1 lacks curl_global_init");
}

TEST(CurlLibrary, TheSystemsLibraryIsLoadedOnce) {
    const auto& first = library();
    ASSERT_TRUE(first) << first.error();
    // Equal addresses show that both calls return the same object.
    EXPECT_EQ(&first, &library());
    EXPECT_STREQ(first->easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace zilvo::curl_library
