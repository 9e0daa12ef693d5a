// A test fixture that loads the built library as a host does and binds
// SaveFile by name.
#pragma once

#include "host.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace testsupport {

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.loaded()) << LibraryPath();
        save = lib.saveFile();
        ASSERT_NE(save, nullptr);
    }

    LoadedLibrary lib{LibraryPath()};
    SaveFileFn save = nullptr;
};

} // namespace testsupport
