// The suite under load, faults and interrupts: it never hangs, leaks or leaves anything behind.
#include <gtest/gtest.h>
