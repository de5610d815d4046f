// The test programs' share of precompiled headers: Velmo's common ones and
// GoogleTest's.
#pragma once

#include "cmake/pch/Common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
