#include "base/loaded_library.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace tessavon {
namespace {

// Two functions of zlib, a library every desktop has, for a table of them
// (only their declarations come from its header: the test does not link it).
#define TEST_ZLIB_FUNCTIONS(F) \
  F(zlibVersion)               \
  F(crc32)

struct ZlibTable {
  TEST_ZLIB_FUNCTIONS(TESSAVON_LIBRARY_POINTER)
};

TEST(LoadedLibrary, ATableHoldsTheLibrarysOwnFunctions) {
  auto table =
      load_library_table<ZlibTable>("libz.so.1", [](LibraryFunctions& functions, ZlibTable& table) {
        TEST_ZLIB_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(std::string(table->zlibVersion()).substr(0, 2), "1.");
  const unsigned char bytes[] = "tessavon";
  EXPECT_EQ(table->crc32(0, bytes, 8), 1023113602uL);
}

TEST(LoadedLibrary, AMissingLibraryOrFunctionIsAnErrorThatNamesIt) {
  auto missing = load_library_table<ZlibTable>("libtessavon-nowhere.so.0",
                                               [](LibraryFunctions& functions, ZlibTable& table) {
                                                 TEST_ZLIB_FUNCTIONS(TESSAVON_LIBRARY_FIND)
                                               });
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("libtessavon-nowhere.so.0 could not be loaded: "),
            std::string::npos)
      << missing.error();

  // The first missing function is the error, and the table is not given.
  auto partial =
      load_library_table<ZlibTable>("libz.so.1", [](LibraryFunctions& functions, ZlibTable& table) {
        functions.find("zlibVersion", table.zlibVersion);
        functions.find("tessavon_crc", table.crc32);
        functions.find("crc33", table.crc32);
      });
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "libz.so.1 has no tessavon_crc");
}

}  // namespace
}  // namespace tessavon
