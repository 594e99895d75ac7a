#include <gtest/gtest.h>

#include "settings/storedtext.h"

TEST(StoredText, Placeholder) { EXPECT_EQ(settings::EncodeStoredText("A", ""), "41"); }
