// The common set plus GoogleTest, for test binaries.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
