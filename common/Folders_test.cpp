#include "common/Folders.h"

#include <gtest/gtest.h>
