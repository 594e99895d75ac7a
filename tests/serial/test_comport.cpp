#include <gtest/gtest.h>

#include "serial/comport.h"

TEST(ComPort, Placeholder) {}
