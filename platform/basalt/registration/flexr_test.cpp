#include <gtest/gtest.h>

#include "registration/Flexr.h"

TEST(Flexr, Builds) { EXPECT_EQ(sizeof(VA_FLEXRMORPH), 17u); }
